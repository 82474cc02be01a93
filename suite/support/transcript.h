#pragma once

// What the tool did during one case, shown only when the case fails, apart
// from its failure message (which stays exactly as the check composed it).

#include "process/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace native_kiv::support {

// One tool run as a failed case reports it.
struct RunRecord {
  // The program and its arguments.
  std::vector<std::string> command_line;
  std::vector<process::EnvEdit> env_edits;
  // nullopt: no standard-input bytes were given (or, for a background
  // poller, standard input was inherited).
  std::optional<std::string> input;
  bool background = false;
  // Why the run could not be started or waited for; empty when it could.
  std::string failure;
  // nullopt while the process was never seen to end (a released poller).
  std::optional<process::ExitStatus> status;
  std::chrono::steady_clock::duration duration{};
  // What was read of the two streams.
  std::string out;
  std::string err;
};

// The runs of one case, in the order in which they were made.
class Transcript {
 public:
  void add(RunRecord record) { runs_.push_back(std::move(record)); }
  bool empty() const noexcept { return runs_.empty(); }
  // The report: each run with its command line, environment changes, input,
  // outcome, duration and the head and tail of both streams.
  std::string render() const;

 private:
  std::vector<RunRecord> runs_;
};

// Makes `transcript` the one that tool runs on this thread record into, for
// the lifetime of the scope. The case runner opens one around each case;
// outside a case nothing is recorded.
class TranscriptScope {
 public:
  explicit TranscriptScope(Transcript& transcript) noexcept;
  ~TranscriptScope();
  TranscriptScope(const TranscriptScope&) = delete;
  TranscriptScope& operator=(const TranscriptScope&) = delete;

 private:
  Transcript* previous_;
};

// Adds `record` to the transcript of the case running on this thread, if any.
void record_run(RunRecord record);

}  // namespace native_kiv::support
