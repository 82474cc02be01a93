#pragma once

// The program's own lines on standard error: hang notices and the word an
// interrupted run leaves.

#include <string_view>

namespace native_kiv::support {

// Writes `line` to standard error in one write, so that lines from here and
// from the harness never interleave.
void write_to_standard_error(std::string_view line) noexcept;

}  // namespace native_kiv::support
