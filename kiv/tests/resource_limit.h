#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace kiv::test_support {

// Lowers this process's file size limit, which the children it starts
// inherit, for as long as it lives: a disk that takes no more bytes. POSIX
// only: Windows has no such limit.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::optional<std::uint64_t> bytes) {
    if (!bytes) return;
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(*bytes);
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    if (active_) ::setrlimit(RLIMIT_FSIZE, &saved_);
  }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace kiv::test_support
