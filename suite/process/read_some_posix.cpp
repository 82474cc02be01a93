/*
 * One ::read on a POSIX descriptor: an interruption by a signal retries, zero bytes is the end,
 * and any other errno becomes the step's error.
 */
#include "read_some.h"

#include <unistd.h>

#include <cerrno>

namespace native_kiv::process {

ReadStep read_some(NativeHandle stream, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(stream, buffer.data(), buffer.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR) return {0, std::error_code(errno, std::generic_category())};
  }
}

}  // namespace native_kiv::process
