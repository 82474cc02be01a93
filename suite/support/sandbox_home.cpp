#include "sandbox_home.h"

#include "cases.h"
#include "suite_run.h"
#include "transcript.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace native_kiv::support {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

void TemporaryDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

SandboxHome::SandboxHome(TemporaryDirectory directory, std::string_view tool, SandboxHomes* owner)
    : directory_(std::move(directory)), tool_(tool), owner_(owner), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::~SandboxHome() {
  if (path().empty()) return;
  const CaseContext* context = current_case();
  if (context != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
    try {
      context->transcript.set_home_listing(list_home(path()));
    } catch (...) {
      // The listing only helps to read a failure; losing it changes nothing.
    }
  }
  const std::filesystem::path removed = path();
  directory_.remove();
  // Forgotten only once removed: an interrupt in between still removes it.
  if (owner_ != nullptr) owner_->forget(removed);
}

std::string settings_json(std::string_view tool_path) {
  std::string converted(tool_path);
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  return R"({"env":{"KIV":")" + converted + R"(","LIVE":")" + converted + R"( live"},"hooks":{}})";
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fail_with_errno = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) fail_with_errno("cannot create");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) fail_with_errno("cannot write");
  if (std::fclose(file.release()) != 0) fail_with_errno("cannot close");
}

namespace {

// A fresh home for `tool`: one of the program run's own when the case belongs to one.
SandboxHome make_home(std::string_view tool) {
  const CaseContext* context = current_case();
  if (context != nullptr && context->run != nullptr) {
    return SandboxHome(context->run->homes().create(), tool, &context->run->homes());
  }
  return SandboxHome(TemporaryDirectory("native_kiv-"), tool);
}

}  // namespace

SandboxHome setup_home_for(std::string_view tool_path, std::source_location where) {
  try {
    SandboxHome home = make_home(tool_path);
    // From here on the directory is owned, so a failure below still removes it.
    std::filesystem::create_directories(home.path() / ".claude");
    write_whole_file(home.path() / ".claude" / "settings.json", settings_json(tool_path));
    write_whole_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
    return home;
  } catch (const std::exception& error) {
    fail_step(kGenericStepText, error, where);
  }
}

SandboxHome setup_home(std::source_location where) {
  const CaseContext* context = current_case();
  if (context == nullptr) fail_step(kGenericStepText, std::logic_error("no case is running"), where);
  return setup_home_for(context->tool, where);
}

namespace {

constexpr std::string_view kPrefix = "native_kiv-";
constexpr std::string_view kLockSuffix = ".lock";
// How often, and how far apart, an interrupted run tries to remove a home
// that a dying process of the tool still wrote into.
constexpr int kRemoveAttempts = 20;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(5);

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

TemporaryDirectory SandboxHomes::create() {
  std::unique_lock lock(mutex_);
  // Ending: the program is about to end itself, and no home may appear now.
  never_.wait(lock, [this] { return !ending_; });
  TemporaryDirectory home(stem_ + "-");
  live_.insert(home.path());
  return home;
}

void SandboxHomes::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  live_.erase(path);
}

std::size_t SandboxHomes::remove_all_for_good() noexcept {
  std::lock_guard lock(mutex_);
  ending_ = true;
  for (const std::filesystem::path& home : live_) {
    // A process of the tool's that was killed beside its leader may still be
    // finishing a system call that makes a file in the home: look again a
    // few times before leaving the home to the next run's sweep.
    std::error_code ignored;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      std::filesystem::remove_all(home, ignored);
      if (!std::filesystem::exists(home, ignored)) break;
      std::this_thread::sleep_for(kRemoveRetryPause);
    }
  }
  // Still held until the program has ended; nothing is left to sweep after it.
  if (lock_fd_ >= 0) ::unlink(lock_path_.c_str());
  return live_.size();
}

std::string perch_info_json(std::string_view kiv_id, std::string_view state) {
  // Keys in the order of the tool's own records; one line, no line feed.
  const auto json_string = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
  return R"({"kiv_id":)" + json_string(kiv_id) +
         R"(,"pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":)" +
         json_string(state) + "}";
}

void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state) {
  const std::filesystem::path perch = kivery / kiv_id;
  std::filesystem::create_directories(perch / "inbox");
  write_whole_file(perch / "ready", "");
  write_whole_file(perch / "info.json", perch_info_json(kiv_id, state));
}

}  // namespace native_kiv::support
