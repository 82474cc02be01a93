#pragma once

#include <string>
#include <string_view>

#include "store.h"
#include "unique_name.h"

namespace kiv {

enum class Placement {
  wake,      // into inbox/: wakes a waiting poller
  deferred,  // into deferred/: handed out with the next wake, wakes nobody
};

struct OutgoingMessage {
  std::string_view from;
  std::string_view kind;
  std::string_view body;
};

// Stores a message in the receiver's perch the Maildir way: written to tmp/,
// flushed, then renamed into place, so that once this returns the message is
// whole, durable and visible, and until then no reader sees any of it.
// Throws a Failure (NO_PERCH when the receiver has no perch) and then leaves
// nothing behind.
void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message,
                   Placement placement, NameGenerator& names);

}  // namespace kiv
