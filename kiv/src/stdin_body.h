#pragma once

#include <string>

namespace kiv {

// The whole of standard input, bytes as they are. Throws a Failure when it
// cannot be read or holds more than kMaxBodyBytes (message.h).
std::string read_body_from_stdin();

}  // namespace kiv
