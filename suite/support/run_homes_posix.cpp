// The POSIX half of a run's homes: the run lock is a file held with flock.
#include "run_homes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace native_kiv::support {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock at `path` still has that name: nobody removed or replaced it
// between our opening and our locking it.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

}  // namespace

namespace run_files {

process::UniqueHandle take_if_dead(const std::filesystem::path& lock) noexcept {
  process::UniqueHandle file(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return file;
  // Held: its run is alive. Taken: nobody holds it, its run has died.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(file.get(), lock)) return file;
  return {};
}

void remove_name(const std::filesystem::path& lock, const process::UniqueHandle&) noexcept { ::unlink(lock.c_str()); }

bool is_own_directory(const std::filesystem::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace run_files

RunLock::RunLock(const std::filesystem::path& directory) noexcept {
  try {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::string pattern =
          (directory / (std::string(run_files::kPrefix) + "XXXXXX" + std::string(run_files::kLockSuffix))).string();
      const int fd = ::mkostemps(pattern.data(), static_cast<int>(run_files::kLockSuffix.size()), O_CLOEXEC);
      if (fd < 0) return;
      // Another run's sweep may take the lock between our creating and our
      // locking it, take us for dead and remove the file: then start again.
      process::UniqueHandle file(fd);
      if (::flock(fd, LOCK_EX) == 0 && still_named(fd, pattern)) {
        path_ = pattern;
        file_ = std::move(file);
        return;
      }
    }
  } catch (const std::exception&) {
    // No lock: homes are still made, only not named after the run.
  }
}

}  // namespace native_kiv::support
