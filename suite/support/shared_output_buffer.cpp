/*
 * Both methods take one mutex, so a snapshot never holds half an appended line.
 */
#include "shared_output_buffer.h"

namespace native_kiv::support {

void SharedOutputBuffer::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line).push_back('\n');
}

std::string SharedOutputBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace native_kiv::support
