#pragma once

// UTF-8 read one code point at a time, with the rule for ill-formed input
// that failure messages rely on: each maximal subpart of an ill-formed
// sequence counts as one unit, so that a stray byte costs one U+FFFD and never
// swallows the valid text after it. Written here rather than taken from ICU
// so that the Windows build, which has no ICU, reads bytes exactly as the
// Linux build does; on Linux a test compares it with ICU's reading.

#include <cstddef>
#include <string_view>

namespace native_kiv::support {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One code point read from UTF-8, or one maximal subpart of an ill-formed
// sequence standing in for one.
struct Utf8Step {
  char32_t code_point;  // kReplacementCharacter where not well formed
  std::size_t length;   // bytes taken, at least one
  bool well_formed;
};

// Reads what starts at `bytes[at]` (`at < bytes.size()`). Where the bytes are
// ill-formed, the step takes the longest prefix that could still begin a
// well-formed sequence, or one byte if none could.
Utf8Step next_utf8_step(std::string_view bytes, std::size_t at);

}  // namespace native_kiv::support
