#pragma once

// A tool run the case does not wait for at once (a poller), with its output
// read on a thread of its own while the case goes on.

#include "process/process.h"
#include "sandbox_home.h"
#include "tool_run.h"
#include "transcript.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

// A tool run that the case does not wait for at once. From its start to its
// collection or release, one process::Pump on a thread of its own reads both
// its output streams, so a tool that writes much to either never blocks on a
// pipe the case holds: into the case's transcript as they arrive, and its
// standard output also into the lines a case reads. collect gives both
// streams whole.
//
// Every operation that cannot be carried out ends the case with a step
// failure. Dropping it is the release: the reading stops, the pipes are
// closed, and the child is neither waited for nor killed here; one that has
// not ended runs on until it ends by itself, or until the program ends,
// which ends it (see ChildRegistry). Like every tool run it is in the case's
// transcript from its start, with everything read of its streams.
class BackgroundPoller {
 public:
  // Starts the child with standard output and standard error piped to us.
  // Throws std::system_error when it cannot be started: start_poller makes
  // that the case's step failure.
  explicit BackgroundPoller(const process::SpawnRequest& request);

  BackgroundPoller(BackgroundPoller&&) noexcept;
  BackgroundPoller& operator=(BackgroundPoller&&) = delete;
  BackgroundPoller(const BackgroundPoller&) = delete;
  BackgroundPoller& operator=(const BackgroundPoller&) = delete;
  ~BackgroundPoller();

  // Waits for the end of both output streams, then for the child. A failure
  // to wait ends the case with `wait_step_text`; a failure to read ends it
  // with the generic step text. Consumes the poller.
  RunResult collect(std::string_view wait_step_text, std::source_location where = std::source_location::current()) &&;

  // Its standard output from its start, line by line (see LineSplitter), as
  // it arrives; the transcript keeps the bytes as read. The same buffer at
  // every call; nullptr when the poller has no standard output of ours to
  // read.
  std::shared_ptr<const SharedText> lines() const;
  // Waits for the end of its output, and so for the last of its lines; the
  // buffer `lines` gives, then whole. A failure to read ends the case.
  std::shared_ptr<const SharedText> lines_to_end(std::source_location where = std::source_location::current());

  // Without blocking: nullopt while the child runs, its status once it has
  // ended. When the system cannot tell, the case ends with
  // "try_wait failed: <error>".
  std::optional<process::ExitStatus> try_wait(std::source_location where = std::source_location::current());

  // When the poller has not yet made its perch, whose ready marker is
  // `ready_marker`, says so in the case's record: that the case's
  // `next_step` runs now, so long after the poller's start, and the
  // `window` a poller is given to be ready. The case's verdict and message
  // stay what they are: only the record tells why its send found no perch.
  void note_if_not_ready(const std::filesystem::path& ready_marker, std::string_view next_step,
                         std::chrono::milliseconds window) const;

  // Kills the child and whatever it started in its process group, and reaps
  // it, now: for a poller the case has given up on. What cannot be done here
  // the program's ChildRegistry does at its end.
  void end() noexcept;

 private:
  // The child and the one reader of its output, which its thread refers to:
  // behind a pointer, so that they stay where they are when the poller moves.
  class Reading;

  std::shared_ptr<RunRecord> record_;
  std::unique_ptr<Reading> reading_;
};

// How the tool at `tool` is started as a poller in `home`: `args` after the
// tool's path, the home bound as for every tool run, and our own standard
// input shared.
process::SpawnRequest poller_request(std::string_view tool, const std::filesystem::path& home,
                                     std::vector<std::string> args);

// Starts the tool `home` is set up for as a poller in `home`; a failure to
// start ends the case with `step_text`.
BackgroundPoller start_poller(const SandboxHome& home, std::vector<std::string> args, std::string_view step_text,
                              std::source_location where = std::source_location::current());

}  // namespace native_kiv::support
