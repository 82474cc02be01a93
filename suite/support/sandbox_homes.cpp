#include "sandbox_homes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace native_kiv::support {

namespace {

constexpr std::string_view kPrefix = "native_kiv-";
constexpr std::string_view kLockSuffix = ".lock";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock at `path` still has that name: nobody removed or replaced it
// between our opening and our locking it.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// Creates and locks "native_kiv-XXXXXX.lock" in `directory`; -1 on failure.
int take_run_lock(const std::filesystem::path& directory, std::filesystem::path& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string pattern = (directory / (std::string(kPrefix) + "XXXXXX" + std::string(kLockSuffix))).string();
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(kLockSuffix.size()), O_CLOEXEC);
    if (fd < 0) return -1;
    // Another run's sweep may take the lock between our creating and our
    // locking it, take us for dead and remove the file: then start again.
    if (::flock(fd, LOCK_EX) == 0 && still_named(fd, pattern)) {
      path = pattern;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

std::vector<std::filesystem::path> lock_files_in(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> locks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kLockSuffix)) locks.push_back(entry.path());
  }
  return locks;
}

// Removes the homes named after the lock at `lock` (whose lock we hold).
void remove_homes_of(const std::filesystem::path& lock) {
  const std::string name = lock.filename().string();
  const std::string home_prefix = name.substr(0, name.size() - kLockSuffix.size()) + "-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(lock.parent_path(), error)) {
    if (!entry.path().filename().string().starts_with(home_prefix)) continue;
    struct stat info {};
    // Only real directories of our own: never through a planted link.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

void remove_homes_of_dead_runs(const std::filesystem::path& directory) noexcept {
  try {
    for (const std::filesystem::path& lock : lock_files_in(directory)) {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      // Held: its run is alive. Taken: nobody holds it, its run has died.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, lock)) {
        remove_homes_of(lock);
        ::unlink(lock.c_str());
      }
      ::close(fd);
    }
  } catch (const std::exception&) {
    // Left for the next run: clearing up after others never fails this one.
  }
}

SandboxHomes::SandboxHomes() {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) return;
  remove_homes_of_dead_runs(directory);
  lock_fd_ = take_run_lock(directory, lock_path_);
  if (lock_fd_ >= 0) {
    const std::string name = lock_path_.filename().string();
    stem_ = name.substr(0, name.size() - kLockSuffix.size());
  }
}

SandboxHomes::~SandboxHomes() {
  if (lock_fd_ < 0) return;
  // Unlinked while still held, so no other run can take it for a dead one's.
  ::unlink(lock_path_.c_str());
  ::close(lock_fd_);
}

std::filesystem::path SandboxHomes::create() {
  std::unique_lock lock(mutex_);
  // Ending: the program is about to end itself, and no home may appear now.
  never_.wait(lock, [this] { return !ending_; });
  std::string pattern = (std::filesystem::temp_directory_path() / (stem_ + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  live_.insert(pattern);
  return pattern;
}

void SandboxHomes::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  live_.erase(path);
}

std::size_t SandboxHomes::remove_all_for_good() noexcept {
  std::lock_guard lock(mutex_);
  ending_ = true;
  for (const std::filesystem::path& home : live_) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  // Still held until the program has ended; nothing is left to sweep after it.
  if (lock_fd_ >= 0) ::unlink(lock_path_.c_str());
  return live_.size();
}

}  // namespace native_kiv::support
