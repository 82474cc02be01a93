#include "stdin_body.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "failure.h"
#include "message.h"

namespace kiv {
namespace {

void await_readable() {
  pollfd wanted{STDIN_FILENO, POLLIN, 0};
  while (::poll(&wanted, 1, -1) < 0) {
    if (errno != EINTR) fail_with_errno("cannot read the message body from standard input", errno);
  }
}

}  // namespace

std::string read_body_from_stdin() {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  for (;;) {
    const std::size_t filled = body.size();
    // One byte past the cap is enough to know the body is too large.
    const std::size_t room = std::min(kChunk, kMaxBodyBytes + 1 - filled);
    body.resize(filled + room);
    const ssize_t got = ::read(STDIN_FILENO, body.data() + filled, room);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      body.resize(filled);
      // A non-blocking standard input has no bytes yet; wait for them.
      if (errno != EINTR) await_readable();
      continue;
    }
    if (got < 0) fail_with_errno("cannot read the message body from standard input", errno);
    body.resize(filled + static_cast<std::size_t>(got));
    if (got == 0) return body;
    if (body.size() > kMaxBodyBytes) {
      throw Failure("TOO_LARGE: the message body exceeds the cap of " + std::to_string(kMaxBodyBytes) +
                    " bytes (16 MiB); nothing was sent");
    }
  }
}

}  // namespace kiv
