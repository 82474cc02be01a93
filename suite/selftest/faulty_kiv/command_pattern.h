#pragma once

#include <span>
#include <string>
#include <string_view>

namespace native_kiv::selftest {

// Whether a command line (the arguments after the program) fits `pattern`:
// words separated by single spaces, each matching one argument exactly, except
// "*", which matches any one argument, and a final "...", which matches any
// number of further arguments, none included. "send * * --deferred" fits a
// deferred send naming both receiver and sender, and nothing else.
bool fits(std::string_view pattern, std::span<const std::string> args);

}  // namespace native_kiv::selftest
