#include "stdin_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "failure.h"
#include "message.h"

namespace kiv {

std::string read_body_from_stdin() {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  for (;;) {
    const std::size_t filled = body.size();
    // One byte past the cap is enough to know the body is too large.
    const std::size_t room = std::min(kChunk, kMaxBodyBytes + 1 - filled);
    body.resize(filled + room);
    const ssize_t got = ::read(STDIN_FILENO, body.data() + filled, room);
    if (got < 0 && errno == EINTR) {
      body.resize(filled);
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
