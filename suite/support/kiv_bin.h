#pragma once

#include <string_view>

namespace native_kiv {

// The tool under test. Each test program is built with its own definition,
// generated from the CMake setting KIV_BIN; nothing at run time changes it.
extern const std::string_view kKivBin;

}  // namespace native_kiv
