#pragma once

// Windows only: its interfaces speak UTF-16, this program UTF-8.

#include <string>
#include <string_view>

namespace kiv {

// A lone surrogate, which no UTF-8 can carry, becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);
// Bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

}  // namespace kiv
