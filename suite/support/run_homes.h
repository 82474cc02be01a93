#pragma once

// The sandbox homes of one program run, the lock that tells other runs it is
// alive, and the sweep that removes what runs that died left behind.

#include "process/unique_handle.h"
#include "temporary_directory.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

// The lock that tells other runs of the program that this one is alive: a
// file "native_kiv-<run>.lock" in the temporary directory, held from its
// creation to the end of the run (flock on POSIX; on Windows the file is open
// without sharing, so nobody else can open it). A lock dies with its process,
// so a lock nobody holds belongs to a run that has died.
class RunLock {
 public:
  // Creates and takes a fresh lock in `directory`; holds none when it cannot.
  // Dropping it gives the lock up; its name stays, for the next run's sweep,
  // unless removed.
  explicit RunLock(const std::filesystem::path& directory) noexcept;

  bool held() const noexcept { return !path_.empty(); }
  // Where the lock is; empty when none is held.
  const std::filesystem::path& path() const noexcept { return path_; }
  // "native_kiv-<run>", the stem of the lock's name and of the run's homes;
  // empty when no lock is held.
  std::string stem() const;
  // Removes the lock's name while still holding it, so that no other run can
  // take it for a dead one's.
  void remove_name() noexcept;

 private:
  // Empty when no lock is held.
  std::filesystem::path path_;
  // The open lock file.
  process::UniqueHandle file_;
};

// Removes from `directory` the homes of every run whose lock nobody holds,
// each with `remove_home`, and the lock of each such run once none of its
// homes is left: a home that could not be removed keeps its lock, so that the
// next run tries again. Entries named like homes that are not directories of
// our own are never touched, and keep no lock. Runs on start; apart for its
// tests, which hand it a removal that fails.
void remove_homes_of_dead_runs(
    const std::filesystem::path& directory,
    const std::function<bool(const std::filesystem::path&)>& remove_home = remove_tree) noexcept;

// How runs name their locks and homes, and the few calls on them that each
// platform makes its own way.
namespace run_files {

inline constexpr std::string_view kPrefix = "native_kiv-";
inline constexpr std::string_view kLockSuffix = ".lock";

// The run locks in `directory`, found by name.
std::vector<std::filesystem::path> lock_files_in(const std::filesystem::path& directory);
// The entries named as homes of the run whose lock is `lock`.
std::vector<std::filesystem::path> homes_named_after(const std::filesystem::path& lock);

// The lock at `lock`, taken and held, when nobody else holds it (its run has
// died) and it still has that name; an invalid handle otherwise.
process::UniqueHandle take_if_dead(const std::filesystem::path& lock) noexcept;
// Removes the name `lock` of the lock that `held` holds, keeping it held.
void remove_name(const std::filesystem::path& lock, const process::UniqueHandle& held) noexcept;
// `path` is a directory of our own itself, not a link to one elsewhere.
bool is_own_directory(const std::filesystem::path& path) noexcept;

}  // namespace run_files

// The sandbox homes of one run of the program, and the lock that tells other
// runs that this one is alive.
//
// Homes normally go when their case ends, and an interrupted run removes its
// own; a run that was killed outright cannot, and its homes would stay in the
// temporary directory for ever. So every run holds a RunLock there, names
// its homes "native_kiv-<run>-XXXXXX", and at its start removes the homes of
// every run whose lock nobody holds any more: a run still going is never
// touched. A home that could not be removed when its case ended (on Windows,
// while a process the tool left behind still has a file in it open) is tried
// again when the run ends, after its processes; one still left then keeps the
// lock's name, for the next run's sweep. A home removed when its case ended
// can be made again by a tool the case let go on running (a late poller sets
// its perch up, missing parents and all), so at the end every entry named
// after the run goes, not only the homes it knows of.
class RunHomes {
 public:
  // Takes this run's lock and removes what runs that have died left behind.
  // Without a lock (a temporary directory we cannot write), homes are still
  // made, and simply not named after the run.
  RunHomes();
  // Removes the homes still here, then gives up the lock.
  ~RunHomes();
  RunHomes(const RunHomes&) = delete;
  RunHomes& operator=(const RunHomes&) = delete;

  // Makes a fresh, empty home directory of this run. Throws std::system_error.
  // Once `remove_all_for_good` has run, blocks until the program ends.
  TemporaryDirectory create();
  // The home at `path` has been removed by its owner.
  void forget(const std::filesystem::path& path);
  // Removes every home still here, and the lock's name; the last thing an
  // interrupted program does before it ends itself. Returns how many homes
  // there were.
  std::size_t remove_all_for_good() noexcept;
  // Removes every home still here now, while the run goes on: what a program
  // that is about to stop for a debugger, and may never go on, does.
  void remove_all_now() noexcept;

 private:
  // Removes every home in live_ and every other directory named after the
  // run's lock, looking again a few times at one a dying process still wrote
  // into or held open; true when none is left. With mutex_ held.
  bool remove_live_homes() noexcept;

  std::mutex mutex_;
  // Nobody notifies it: a thread that would make a home once the run is
  // ending waits on it until the program, ending, takes the thread with it.
  std::condition_variable program_end_;
  std::set<std::filesystem::path> live_;
  bool ending_ = false;
  std::unique_ptr<RunLock> lock_;
  // The stem of every home's name: the lock's, or "native_kiv" when there is
  // no lock.
  std::string stem_ = "native_kiv";
};

}  // namespace native_kiv::support
