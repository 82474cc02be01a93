#pragma once

// A tool run the case does not wait for at once (a poller), and the thread
// that copies its standard output line by line while the case goes on.

#include "tool_run.h"
#include "transcript.h"
#include "process/process.h"
#include "process/stream_drain.h"
#include "process/unique_handle.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace native_kiv::support {

// Copies a stream into a shared buffer line by line on a thread of its own:
// every line ending becomes a single line feed, and a last line without one
// gets one. Copying stops at the end of the stream, at a failed read or at
// the first line that is not valid UTF-8; nothing after that point is copied.
//
// Every byte it reads also goes to `log`, when given, as read: the bytes of a
// poller's output belong in its transcript whoever reads them.
//
// The thread owns the stream and its own shares of the buffer and the log
// and touches nothing else, so it may outlive whoever started it. Dropping a ReaderThread
// that has not been joined lets the thread run on until its stream ends.
class ReaderThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  ReaderThread(process::UniqueHandle stream, std::shared_ptr<SharedText> buffer,
               std::shared_ptr<SharedText> log = nullptr);

  ReaderThread(ReaderThread&&) noexcept = default;
  ReaderThread& operator=(ReaderThread&&) = delete;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread();

  // Waits until the thread has copied all it will copy.
  void join();

 private:
  std::thread thread_;
};

// Standard output taken out of a poller: the stream, and the log in which
// the poller's transcript keeps what its new owner reads of it.
struct PollerOutput {
  process::UniqueHandle stream;
  std::shared_ptr<SharedText> log;

  bool valid() const noexcept { return stream.valid(); }
};

// A tool run that the case does not wait for at once: the child and the read
// ends of its standard output and standard error. Standard error is drained
// on a thread of its own from the start, so a tool that writes much there
// never blocks on a pipe the case holds; collect gives its bytes as usual.
//
// Dropping it is the release: the pipes are closed, and the child is neither
// waited for nor killed here; one that has not ended runs on until it ends
// by itself, or until the program ends, which ends it (see ChildRegistry).
// Like every tool run it is in the case's transcript from its start.
class BackgroundPoller {
 public:
  // Starts the child with standard output and standard error piped to us.
  // Throws std::system_error when it cannot be started.
  explicit BackgroundPoller(const process::SpawnRequest& request);

  BackgroundPoller(BackgroundPoller&&) noexcept = default;
  BackgroundPoller& operator=(BackgroundPoller&&) = delete;
  BackgroundPoller(const BackgroundPoller&) = delete;
  BackgroundPoller& operator=(const BackgroundPoller&) = delete;
  ~BackgroundPoller();

  // Reads standard output to its end, waits for the end of standard error,
  // then waits for the child. A failure to wait ends the case with
  // `wait_step_text`; a failure to read ends it with the generic step text.
  // Consumes the poller.
  RunResult collect(std::string_view wait_step_text,
                    std::source_location where = std::source_location::current()) &&;

  // Hands the standard-output read end over to another owner; an invalid
  // stream when it has been taken before.
  PollerOutput take_output() noexcept;

  // Without blocking: nullopt while the child runs, its status once it has
  // ended. Throws std::system_error when the operating system cannot tell.
  std::optional<process::ExitStatus> try_wait();

  // Sends SIGKILL to the child and whatever it started in its process group;
  // a child that has already ended is not an error. Throws std::system_error
  // on any other failure.
  void kill();

  // Kills the child as `kill` does and reaps it, now: for a poller the case
  // has given up on. What cannot be done here the program's ChildRegistry
  // does at its end.
  void end() noexcept;

  // Blocks until the child ends. Throws std::system_error on failure.
  process::ExitStatus wait();

 private:
  BackgroundPoller(std::shared_ptr<RunRecord> record, process::Child child);

  std::shared_ptr<RunRecord> record_;
  process::Child child_;
  // Behind a pointer: its thread refers to it, so it cannot move.
  std::unique_ptr<process::StreamDrain> err_drain_;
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
