#include "poll_output.h"

#include <string>

#include "failure.h"
#include "posix_io.h"

namespace kiv {

void write_frame(int fd, std::string_view sender, std::string_view body) {
  std::string head;
  head.reserve(kReplyToPrefix.size() + sender.size() + kBodyBytesPrefix.size() + 24);
  head.append(kReplyToPrefix).append(sender).push_back('\n');
  head.append(kBodyBytesPrefix).append(std::to_string(body.size())).push_back('\n');
  if (const int error = write_parts(fd, {head, body, "\n"}); error != 0) {
    fail_with_errno("cannot write to standard output", error);
  }
}

}  // namespace kiv
