#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Text that comes from outside, such as an environment variable or a file
// anyone could have written, and that may be stored or shown.

// Well-formed UTF-8: no stray or truncated sequence, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Holds a C0 or C1 control character or DEL. Call on valid UTF-8 only.
bool has_control_characters(std::string_view text);

// `text` safe to write to a terminal on one line: control characters and
// bytes that are not UTF-8 become \xNN, everything else (letters of any
// script included) stays. What is echoed on standard error goes through
// this, so that no value can forge a status line or reach the terminal as an
// escape sequence.
std::string escape_for_terminal(std::string_view text);

}  // namespace kiv
