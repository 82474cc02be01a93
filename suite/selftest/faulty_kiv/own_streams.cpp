#include "own_streams.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace native_kiv::selftest {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

std::string filler_block() {
  const std::string line = std::string(63, '.') + '\n';
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  return block;
}

}  // namespace

void chatter_on_stderr(std::size_t bytes) {
  const std::string block = filler_block();
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    write_all(STDERR_FILENO, std::string_view(block).substr(0, std::min(block.size(), bytes - written)));
  }
}

void drain_own_input() {
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void flood_both(std::size_t bytes) {
  const std::string block = filler_block();
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    const std::string_view chunk = std::string_view(block).substr(0, std::min(block.size(), bytes - written));
    // Alternating streams: a caller that read one stream to its end before
    // the other would stall here, which is the mistake this filler exposes.
    write_all(STDOUT_FILENO, chunk);
    write_all(STDERR_FILENO, chunk);
  }
}

void wait_until_released() {
  // A pipe whose reader has gone reports an error condition, which poll
  // always returns, so no event needs asking for.
  pollfd own_err{STDERR_FILENO, 0, 0};
  while (::poll(&own_err, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace native_kiv::selftest
