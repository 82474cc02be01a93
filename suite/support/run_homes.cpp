#include "run_homes.h"

#include "utf8_path.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

namespace native_kiv::support {

namespace run_files {

std::vector<std::filesystem::path> lock_files_in(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> locks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = utf8_text(entry.path().filename());
    if (name.starts_with(kPrefix) && name.ends_with(kLockSuffix)) locks.push_back(entry.path());
  }
  return locks;
}

std::vector<std::filesystem::path> homes_named_after(const std::filesystem::path& lock) {
  const std::string name = utf8_text(lock.filename());
  const std::string home_prefix = name.substr(0, name.size() - kLockSuffix.size()) + "-";
  std::vector<std::filesystem::path> homes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(lock.parent_path(), error)) {
    if (utf8_text(entry.path().filename()).starts_with(home_prefix)) homes.push_back(entry.path());
  }
  return homes;
}

}  // namespace run_files

void remove_homes_of_dead_runs(const std::filesystem::path& directory,
                               const std::function<bool(const std::filesystem::path&)>& remove_home) noexcept {
  try {
    for (const std::filesystem::path& lock : run_files::lock_files_in(directory)) {
      // Held by us from here on, so no other run's sweep works on the same
      // homes; nobody held it, so its run has died.
      const process::UniqueHandle held = run_files::take_if_dead(lock);
      if (!held.valid()) continue;
      bool all_removed = true;
      for (const std::filesystem::path& home : run_files::homes_named_after(lock)) {
        // Only real directories of our own: never through a planted link.
        if (run_files::is_own_directory(home) && !remove_home(home)) all_removed = false;
      }
      // A home still left keeps the lock, for the next run to try again.
      if (all_removed) run_files::remove_name(lock, held);
    }
  } catch (const std::exception&) {
    // Left for the next run: clearing up after others never fails this one.
  }
}

std::string RunLock::stem() const {
  const std::string name = utf8_text(path_.filename());
  return held() ? name.substr(0, name.size() - run_files::kLockSuffix.size()) : std::string();
}

void RunLock::remove_name() noexcept {
  if (held()) run_files::remove_name(path_, file_);
}

namespace {

// How often, and how far apart, a home that a dying process of the tool
// still wrote into, or still held a file of open, is tried again.
constexpr int kRemoveAttempts = 20;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(5);

}  // namespace

RunHomes::RunHomes() {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) return;
  remove_homes_of_dead_runs(directory);
  lock_ = std::make_unique<RunLock>(directory);
  if (lock_->held()) stem_ = lock_->stem();
}

RunHomes::~RunHomes() {
  std::lock_guard lock(mutex_);
  // Unnamed while still held, so no other run can take it for a dead one's;
  // kept while homes it names are left, so that the next run removes them.
  if (remove_live_homes() && lock_) lock_->remove_name();
}

TemporaryDirectory RunHomes::create() {
  std::unique_lock lock(mutex_);
  // Ending: the program is about to end itself, and no home may appear now.
  program_end_.wait(lock, [this] { return !ending_; });
  TemporaryDirectory home(stem_ + "-");
  live_.insert(home.path());
  return home;
}

void RunHomes::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  live_.erase(path);
}

bool RunHomes::remove_live_homes() noexcept {
  if (lock_ && lock_->held()) {
    try {
      for (const std::filesystem::path& home : run_files::homes_named_after(lock_->path())) {
        // Only real directories of our own: never through a planted link.
        if (run_files::is_own_directory(home)) live_.insert(home);
      }
    } catch (const std::exception&) {
      // Those it knows of are still removed.
    }
  }
  for (auto home = live_.begin(); home != live_.end();) {
    // A process of the tool's that was ended beside its leader may still be
    // finishing a system call that makes a file in the home, or (Windows)
    // still hold one open: look again a few times before leaving the home
    // to the next run's sweep.
    bool removed = remove_tree(*home);
    for (int attempt = 1; !removed && attempt < kRemoveAttempts; ++attempt) {
      std::this_thread::sleep_for(kRemoveRetryPause);
      removed = remove_tree(*home);
    }
    home = removed ? live_.erase(home) : std::next(home);
  }
  return live_.empty();
}

void RunHomes::remove_all_now() noexcept {
  const std::lock_guard lock(mutex_);
  (void)remove_live_homes();
}

std::size_t RunHomes::remove_all_for_good() noexcept {
  std::lock_guard lock(mutex_);
  ending_ = true;
  const std::size_t homes = live_.size();
  // Still held until the program has ended; nothing is left to sweep after it.
  if (remove_live_homes() && lock_) lock_->remove_name();
  return homes;
}

}  // namespace native_kiv::support
