#pragma once

// The sandbox homes of one run of the program, and the lock that tells other
// runs that this one is alive.
//
// Homes normally go when their case ends, and an interrupted run removes its
// own; a run that was killed outright cannot, and its homes would stay in the
// temporary directory for ever. So every run holds a lock file there,
// "native_kiv-<run>.lock", names its homes "native_kiv-<run>-XXXXXX", and at
// its start removes the homes of every run whose lock nobody holds any more:
// a lock dies with its process, so a run still going is never touched.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace native_kiv::support {

class SandboxHomes {
 public:
  // Takes this run's lock and removes what runs that have died left behind.
  // Without a lock (a temporary directory we cannot write), homes are still
  // made, and simply not named after the run.
  SandboxHomes();
  // Gives up the lock; the homes are gone by then.
  ~SandboxHomes();
  SandboxHomes(const SandboxHomes&) = delete;
  SandboxHomes& operator=(const SandboxHomes&) = delete;

  // Makes a fresh, empty home directory of this run. Throws std::system_error.
  // Once `remove_all_for_good` has run, blocks for good instead.
  std::filesystem::path create();
  // The home at `path` has been removed by its owner.
  void forget(const std::filesystem::path& path);
  // Removes every home still here, and the lock's name; the last thing an
  // interrupted program does before it ends itself. Returns how many homes
  // there were.
  std::size_t remove_all_for_good() noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable never_;
  std::set<std::filesystem::path> live_;
  bool ending_ = false;
  // "native_kiv-<run>", the stem of the lock file and of every home's name;
  // "native_kiv" when there is no lock.
  std::string stem_ = "native_kiv";
  std::filesystem::path lock_path_;
  int lock_fd_ = -1;
};

// Removes from `directory` the homes of every run whose lock is not held,
// and those locks. Runs on start; apart for its tests.
void remove_homes_of_dead_runs(const std::filesystem::path& directory) noexcept;

}  // namespace native_kiv::support
