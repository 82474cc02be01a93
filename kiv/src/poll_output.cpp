/*
 * Assembles a frame's header in one string, then writes header, body and line feed together.
 */
#include "poll_output.h"

#include <string>

#include "posix_io.h"

namespace kiv {

int write_frame(int fd, std::string_view sender, std::string_view body) {
  std::string head;
  // 24 covers two line feeds and at most 20 size digits.
  head.reserve(kReplyToPrefix.size() + sender.size() + kBodyBytesPrefix.size() + 24);
  head.append(kReplyToPrefix).append(sender).push_back('\n');
  head.append(kBodyBytesPrefix).append(std::to_string(body.size())).push_back('\n');
  return write_parts(fd, {head, body, "\n"});
}

}  // namespace kiv
