#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch_dir.h"

namespace kiv {

struct WaitingMessage {
  std::string name;
  bool deferred = false;
};

// What waits in one perch, as readers that take nothing see it.
class Mailbox {
 public:
  explicit Mailbox(const PerchDir& perch) : perch_(perch) {}

  // Messages waiting in inbox/ and deferred/, oldest first; nullopt when the
  // inbox is gone, i.e. the perch was removed.
  std::optional<std::vector<WaitingMessage>> waiting() const;

  // Whether a message from `sender` is waiting, or was the last one handed
  // out from that sender.
  bool has_message_from(std::string_view sender) const;

 private:
  const PerchDir& perch_;
};

// How many of `messages` are ordinary ones, the rest being deferred.
std::size_t count_ordinary(const std::vector<WaitingMessage>& messages);

}  // namespace kiv
