#pragma once

// The faulty tool's own standard output and standard error, as its caller sees them.

#include <cstddef>
#include <string_view>

namespace native_kiv::selftest {

// Writes all of `bytes` to `fd`. A caller that has stopped reading is not an
// error: the rest is dropped, as the caller would never see it anyway.
void write_all(int fd, std::string_view bytes);

// Writes `bytes` bytes of filler lines to both our standard output and our
// standard error. The filler holds nothing a case looks for.
void flood_both(std::size_t bytes);

// Writes `bytes` bytes of filler lines to our standard error alone.
void chatter_on_stderr(std::size_t bytes);

// Reads our standard input to its end, or to the first error, and drops it.
void drain_own_input();

// Returns once the reader of our standard error has closed its end; when
// standard error is no pipe, only a signal ends the wait.
void wait_until_released();

}  // namespace native_kiv::selftest
