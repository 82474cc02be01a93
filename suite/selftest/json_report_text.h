#pragma once

// Text read back from a GoogleTest JSON report, as the suite wrote it.

#include <string>
#include <string_view>

namespace native_kiv::selftest {

// GoogleTest 1.12 writes each byte of a non-ASCII character into its JSON
// report as an escape of its own (it tests the byte as a signed char), so the
// parsed text holds one code point from U+0080 to U+00FF per byte of the
// message. Taking those code points back as bytes restores the message.
// Throws std::runtime_error on a character GoogleTest does not write.
std::string bytes_of(std::string_view parsed);

}  // namespace native_kiv::selftest
