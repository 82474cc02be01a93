#pragma once

// The throw-away homes the cases run the tool in: a private temporary
// directory, the home set up in one for the tool under test, the homes of one
// program run with the lock that tells other runs it is alive, and the files
// a case lays out in a home by hand.

#include "process/unique_handle.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  bool remove() noexcept;

 private:
  std::filesystem::path path_;
};

class SandboxHomes;

// The throw-away home of one case: a temporary directory holding the agent
// host's two settings files, which name the tool the home is set up for.
// Dropping it removes the whole tree. A home dropped while its case is
// failing first lists what it holds into the case's transcript, since what
// the tool leaves on disk is part of what is judged.
class SandboxHome {
 public:
  // Owns `directory`, made by `owner` when there is one, as a home for the
  // tool at `tool`.
  SandboxHome(TemporaryDirectory directory, std::string_view tool, SandboxHomes* owner = nullptr);
  SandboxHome(SandboxHome&& other) noexcept = default;
  SandboxHome& operator=(SandboxHome&&) = delete;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const noexcept { return directory_.path(); }
  // The tool whose settings the home holds: what runs in it run.
  const std::string& tool() const noexcept { return tool_; }

 private:
  TemporaryDirectory directory_;
  std::string tool_;
  SandboxHomes* owner_ = nullptr;
  // Exceptions in flight when the home was made: more when it is dropped
  // means the case is ending by a failure.
  int exceptions_at_start_;
};

// The agent host's settings text for a tool at `tool_path`: backslashes become
// forward slashes, and the path is inserted without further escaping.
std::string settings_json(std::string_view tool_path);

// The empty registry of live agent identities.
inline constexpr std::string_view kLiveAgentIdsJson = R"({"ids":[],"last_used":""})";

// Makes a sandbox home whose settings name `tool_path`.
SandboxHome setup_home_for(std::string_view tool_path,
                           std::source_location where = std::source_location::current());

// Makes a sandbox home for the tool under test of the case running on this
// thread. Any failure is a step failure with the generic text.
SandboxHome setup_home(std::source_location where = std::source_location::current());

// Creates or truncates `path` and writes all of `bytes`. Throws std::system_error.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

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

// Removes from `directory` the homes of every run whose lock is not held,
// and, once they are gone, those locks. Runs on start; apart for its tests.
void remove_homes_of_dead_runs(const std::filesystem::path& directory) noexcept;

// The naming the two platform halves of the run lock share.
namespace run_naming {

inline constexpr std::string_view kPrefix = "native_kiv-";
inline constexpr std::string_view kLockSuffix = ".lock";

// The run locks in `directory`, found by name.
std::vector<std::filesystem::path> lock_files_in(const std::filesystem::path& directory);
// The entries named as homes of the run whose lock is `lock`.
std::vector<std::filesystem::path> homes_named_after(const std::filesystem::path& lock);

}  // namespace run_naming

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
// lock's name, for the next run's sweep.
class SandboxHomes {
 public:
  // Takes this run's lock and removes what runs that have died left behind.
  // Without a lock (a temporary directory we cannot write), homes are still
  // made, and simply not named after the run.
  SandboxHomes();
  // Removes the homes still here, then gives up the lock.
  ~SandboxHomes();
  SandboxHomes(const SandboxHomes&) = delete;
  SandboxHomes& operator=(const SandboxHomes&) = delete;

  // Makes a fresh, empty home directory of this run. Throws std::system_error.
  // Once `remove_all_for_good` has run, blocks for good instead.
  TemporaryDirectory create();
  // The home at `path` has been removed by its owner.
  void forget(const std::filesystem::path& path);
  // Removes every home still here, and the lock's name; the last thing an
  // interrupted program does before it ends itself. Returns how many homes
  // there were.
  std::size_t remove_all_for_good() noexcept;

 private:
  // Removes every home in live_, looking again a few times at one a dying
  // process still wrote into or held open; true when none is left. With
  // mutex_ held.
  bool remove_live_homes() noexcept;

  std::mutex mutex_;
  std::condition_variable never_;
  std::set<std::filesystem::path> live_;
  bool ending_ = false;
  std::unique_ptr<RunLock> lock_;
  // The stem of every home's name: the lock's, or "native_kiv" when there is
  // no lock.
  std::string stem_ = "native_kiv";
};

// The tool's record of a perch as the session cases lay it out by hand: one
// compact JSON line, keys in the tool's order, no line feed at the end.
std::string perch_info_json(std::string_view kiv_id, std::string_view state);

// Lays out the perch of `kiv_id` under `kivery` (which must exist): an empty
// inbox directory, an empty ready marker and its info record. Throws
// std::filesystem::filesystem_error or std::system_error.
void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state);

}  // namespace native_kiv::support
