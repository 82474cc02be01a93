#pragma once

#include <filesystem>

namespace native_kiv::selftest {

// A fresh, private directory under the system's temporary directory, removed
// with its contents when dropped (a failed removal is ignored).
class ScratchDirectory {
 public:
  // Throws std::system_error when the directory cannot be made.
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace native_kiv::selftest
