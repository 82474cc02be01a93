#pragma once

// A private directory under the system's temporary directory, removed with
// everything in it when dropped.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace native_kiv::support {

// Removes `path` with everything in it, as far as it can: true when nothing
// is left. Where the system refuses to delete a read-only file (Windows), the
// read-only bits are cleared first.
bool remove_tree(const std::filesystem::path& path) noexcept;

// A fresh, private directory under the system's temporary directory (mode
// 0700 from mkdtemp on POSIX; on Windows the user's own temporary directory,
// whose permissions it inherits), removed with its contents when dropped; a
// removal that fails is ignored.
class TemporaryDirectory {
 public:
  // Makes "<temporary directory>/<prefix>XXXXXX", each X a random letter or
  // digit. Throws std::system_error or std::filesystem::filesystem_error.
  explicit TemporaryDirectory(std::string_view prefix);
  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() { remove(); }

  // Empty once removed or moved from.
  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the directory and its contents now: true when nothing is left.
  bool remove() noexcept {
    if (path_.empty()) return true;
    return remove_tree(std::exchange(path_, {}));
  }

 private:
  std::filesystem::path path_;
};

#ifdef _WIN32
// Windows has no call that picks a fresh name (mkdtemp), so names are tried:
// this many, each with six random letters and digits where mkdtemp puts its
// XXXXXX.
inline constexpr int kFreshNameAttempts = 100;
std::string random_name_part();
#endif

}  // namespace native_kiv::support
