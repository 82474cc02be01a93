#pragma once

namespace kiv {

// Flushes what a command printed on standard output; throws a Failure when it
// cannot be written (a full disk, a reader that has gone), so that nothing
// that depends on the output having been seen happens, and the command fails.
void flush_standard_output();

}  // namespace kiv
