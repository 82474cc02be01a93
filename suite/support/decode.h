#pragma once

#include <string>
#include <string_view>

namespace native_kiv::support {

// Reads captured bytes as UTF-8, replacing each maximal ill-formed subsequence
// with one U+FFFD. Valid text passes through byte for byte.
std::string decode(std::string_view bytes);

}  // namespace native_kiv::support
