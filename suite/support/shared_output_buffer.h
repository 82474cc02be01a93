#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace native_kiv::support {

// Text that one thread appends to line by line while another takes copies of
// it. Owned jointly (std::shared_ptr) so that a writer that outlives its
// reader still appends into live memory. The lock is held for one append or
// one copy and for nothing else, so neither side can stall the other.
class SharedOutputBuffer {
 public:
  // Appends `line` and one line feed.
  void append_line(std::string_view line);

  // A copy of everything appended so far.
  std::string snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace native_kiv::support
