#pragma once

// How a message gets into a perch: its body read from standard input, then
// stored in the receiver's mailbox so that it is whole and durable before
// any reader can see it.

#include <string>
#include <string_view>

#include "names.h"
#include "store.h"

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
// Throws a Failure and then leaves nothing behind: NO_PERCH when the receiver
// has no perch, also when its perch was stopped as the message went in
// (whatever then failed, and a message committed into the perch set aside is
// taken back out; one committed before the stop set it aside is stored); and
// a plea to send it again when the message waited so long to go in that it
// was swept as stale.
void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message, Placement placement,
                   NameGenerator& names);

// The whole of standard input, bytes as they are. Throws a Failure when it
// cannot be read or holds more than kMaxBodyBytes (formats.h).
std::string read_body_from_stdin();

}  // namespace kiv
