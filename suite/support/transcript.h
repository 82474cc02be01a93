#pragma once

// What the tool did during one case, shown only when the case fails, apart
// from its failure message (which stays exactly as the check composed it):
// each run with its streams, and what the tool left in the sandbox home.

#include "process/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

// An entry of a sandbox home as a failed case lists it.
struct HomeEntry {
  // Relative to the home.
  std::string path;
  // "directory", "file", "symlink", "fifo", "socket" or "other".
  std::string type;
  // Bytes, for files.
  std::optional<std::uintmax_t> size;
};

// What a sandbox home holds: its first entries by path, and how many there
// were in all.
struct HomeListing {
  std::string home;
  std::vector<HomeEntry> entries;
  std::size_t total = 0;
};

// Lists `home` without following links, at most `limit` entries.
HomeListing list_home(const std::filesystem::path& home, std::size_t limit = 50);

// Text that one thread appends to while others take copies of it: the bytes
// of a poller's output stream as whoever read them saw them, or the lines a
// case reads from a poller. Owned jointly (std::shared_ptr) so that a writer
// that outlives its reader still appends into live memory. The lock is held
// for one append or one copy and for nothing else, so neither side can stall
// the other.
class SharedText {
 public:
  void append(std::string_view bytes);
  // Appends `line` and one line feed.
  void append_line(std::string_view line);
  // A copy of everything appended so far.
  std::string snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// One tool run as a failed case reports it. Made when the run starts and
// filled in as it goes, by the case's thread except for the two stream logs.
struct RunRecord {
  // A run of `request` starting now, with `input` as its standard input.
  RunRecord(const process::SpawnRequest& request, std::optional<std::string> input, bool background);

  // The program and its arguments.
  std::vector<std::string> command_line;
  std::vector<process::EnvEdit> env_edits;
  // nullopt: no standard-input bytes were given (or, for a background
  // poller, standard input was inherited).
  std::optional<std::string> input;
  bool background = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Why the run could not be started, waited for or read; empty when it could.
  std::string failure;
  // nullopt while the process was never seen to end (a released poller).
  std::optional<process::ExitStatus> status;
  // When the end was first seen, counted from `started`.
  std::chrono::steady_clock::duration seen_ended_after{};
  // For a background run: when the case let go of it, counted from `started`.
  std::optional<std::chrono::steady_clock::duration> let_go_after;
  // The tool exited while one of its output streams stayed open.
  bool held_open_after_exit = false;
  SharedText out;
  SharedText err;

  // Notes that the process was seen to have ended with `seen`, the first time.
  void ended(const process::ExitStatus& seen);
};

// The runs of one case, in the order in which they started, and what the
// tool left in the case's sandbox home.
class Transcript {
 public:
  void add(std::shared_ptr<RunRecord> run) { runs_.push_back(std::move(run)); }
  void set_home_listing(HomeListing listing) { home_ = std::move(listing); }
  bool empty() const noexcept { return runs_.empty() && !home_; }
  // The report: each run with its command line, environment changes, input,
  // outcome, duration and the head and tail of both streams; then the home.
  std::string render() const;

 private:
  std::vector<std::shared_ptr<RunRecord>> runs_;
  std::optional<HomeListing> home_;
};

}  // namespace native_kiv::support
