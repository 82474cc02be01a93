#pragma once

// What the tool did during one case, shown only when the case fails, apart
// from its failure message (which stays exactly as the check composed it).

#include "home_listing.h"
#include "process/process.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

// The bytes of one output stream as whoever read them saw them. A poller's
// streams are read on other threads while its case runs, so appending and
// copying each take the lock.
class StreamLog {
 public:
  void append(std::string_view bytes);
  std::string bytes() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// One tool run as a failed case reports it. Made when the run starts and
// filled in as it goes, by the case's thread except for the two stream logs.
struct RunRecord {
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
  StreamLog out;
  StreamLog err;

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

// A record for a run of `request` that is starting now; part of the case's
// transcript when a case is running on this thread, else of nothing.
std::shared_ptr<RunRecord> record_run(const process::SpawnRequest& request, bool background);

}  // namespace native_kiv::support
