#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace kiv {

struct WaitingMessage {
  std::string name;
  bool deferred = false;
};

struct ClaimedMessage {
  std::string sender;
  std::string_view body;  // points into the caller's buffer
};

// The reading side of one perch's messages.
class Mailbox {
 public:
  explicit Mailbox(PerchPaths perch);

  // Messages waiting in inbox/ and deferred/, oldest first; nullopt when the
  // inbox is gone, i.e. the perch was removed.
  std::optional<std::vector<WaitingMessage>> waiting() const;

  // Takes a waiting message for this caller alone, by renaming it to
  // last/<sender>, where it stays as the last message handed out from that
  // sender. nullopt when another poller took it first, or when the file was
  // unreadable (it is then moved to rejected/ with a warning). The body is
  // read into `buffer`. last/ must exist.
  std::optional<ClaimedMessage> claim(const WaitingMessage& message, std::string& buffer) const;

  // Whether a message from `sender` is waiting, or was the last one handed
  // out from that sender.
  bool has_message_from(std::string_view sender) const;

 private:
  void reject(const std::filesystem::path& file, const std::string& name, std::string_view why) const;

  PerchPaths perch_;
};

}  // namespace kiv
