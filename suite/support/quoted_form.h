#pragma once

#include <string>
#include <string_view>

namespace native_kiv::support {

// `text` between double quotes, written so that a failure message shows every
// invisible or ambiguous character: backslash, double quote, line feed,
// carriage return, tab and NUL as \\ \" \n \r \t \0; every other separator
// (the plain space excepted), control, format, private-use or unassigned
// character and every grapheme-extending mark as \u{hex}, lower-case and
// without leading zeros. Everything else, single quotes and non-ASCII letters
// included, stands as itself. `text` must be valid UTF-8 (a decoded stream).
std::string quoted_form(std::string_view text);

}  // namespace native_kiv::support
