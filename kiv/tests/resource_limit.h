#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace kiv::test_support {

// Lowers one of this process's limits, which the children it starts inherit,
// for as long as it lives: RLIMIT_FSIZE for a disk that takes no more bytes,
// RLIMIT_NOFILE for a command that may open only so many files. Nothing
// without a value. POSIX only: Windows has no such limits.
class ScopedResourceLimit {
 public:
  ScopedResourceLimit(int resource, std::optional<std::uint64_t> value) : resource_(resource) {
    if (!value) return;
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(*value);
    active_ = ::setrlimit(resource_, &lowered) == 0;
  }
  ScopedResourceLimit(const ScopedResourceLimit&) = delete;
  ScopedResourceLimit& operator=(const ScopedResourceLimit&) = delete;
  ~ScopedResourceLimit() {
    if (active_) ::setrlimit(resource_, &saved_);
  }

  bool active() const noexcept { return active_; }

 private:
  int resource_;
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace kiv::test_support
