// The POSIX half of sandbox homes: making a private directory, removing a
// tree, and the run lock (flock) with the sweep of dead runs' homes.
#include "sandbox_home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace native_kiv::support {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

bool remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock at `path` still has that name: nobody removed or replaced it
// between our opening and our locking it.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// Removes the homes named after the lock at `lock` (whose lock we hold).
void remove_homes_of(const std::filesystem::path& lock) {
  for (const std::filesystem::path& home : run_naming::homes_named_after(lock)) {
    struct stat info {};
    // Only real directories of our own: never through a planted link.
    if (::lstat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    remove_tree(home);
  }
}

}  // namespace

RunLock::RunLock(const std::filesystem::path& directory) noexcept {
  try {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::string pattern =
          (directory / (std::string(run_naming::kPrefix) + "XXXXXX" + std::string(run_naming::kLockSuffix))).string();
      const int fd = ::mkostemps(pattern.data(), static_cast<int>(run_naming::kLockSuffix.size()), O_CLOEXEC);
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

void RunLock::remove_name() noexcept {
  if (held()) ::unlink(path_.c_str());
}

void remove_homes_of_dead_runs(const std::filesystem::path& directory) noexcept {
  try {
    for (const std::filesystem::path& lock : run_naming::lock_files_in(directory)) {
      const process::UniqueHandle file(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!file.valid()) continue;
      // Held: its run is alive. Taken: nobody holds it, its run has died.
      if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(file.get(), lock)) {
        remove_homes_of(lock);
        ::unlink(lock.c_str());
      }
    }
  } catch (const std::exception&) {
    // Left for the next run: clearing up after others never fails this one.
  }
}

}  // namespace native_kiv::support
