#pragma once

#include <string_view>

namespace kiv {

// How poll hands a message to its reader, on standard output:
//
//   __REPLY_TO__:<sender>\n
//   __BODY_BYTES__:<n>\n
//   <the n body bytes, exactly as sent>\n
//
// The byte count keeps bodies with any bytes (NULs, no final line feed)
// exact; the line feed after the body always follows, so that line-oriented
// readers see every frame end with one. This is an interface: readers parse it.
inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
inline constexpr std::string_view kBodyBytesPrefix = "__BODY_BYTES__:";

// Writes one frame with as few writes as the kernel allows. Returns 0, or the
// errno value of a failed write (the reader has gone, the disk is full...).
int write_frame(int fd, std::string_view sender, std::string_view body);

}  // namespace kiv
