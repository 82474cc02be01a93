#pragma once

#include "process/process.h"
#include "run_result.h"
#include "transcript.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

// A tool run that the case does not wait for at once: the child and the read
// ends of its standard output and standard error. Dropping it is the release:
// the pipe ends are closed, and the child is neither waited for nor killed, so
// one that has not ended runs on until it ends by itself. Like every tool run
// it goes into the case's transcript, when collected or else when released.
class BackgroundPoller {
 public:
  // Starts the child with standard output and standard error piped to us.
  // Throws std::system_error when it cannot be started.
  explicit BackgroundPoller(const process::SpawnRequest& request);

  BackgroundPoller(BackgroundPoller&& other) noexcept;
  BackgroundPoller& operator=(BackgroundPoller&&) = delete;
  BackgroundPoller(const BackgroundPoller&) = delete;
  BackgroundPoller& operator=(const BackgroundPoller&) = delete;
  ~BackgroundPoller();

  // Drains both streams together, each to its end, then waits for the child.
  // A failure to wait ends the case with `wait_step_text`; a failure to read
  // ends it with the generic step text. Consumes the poller.
  RunResult collect(std::string_view wait_step_text,
                    std::source_location where = std::source_location::current()) &&;

  // Hands the standard-output read end over to another owner; an invalid
  // descriptor when it has been taken before.
  process::UniqueFd take_output() noexcept;

  // Without blocking: nullopt while the child runs, its status once it has
  // ended. Throws std::system_error when the operating system cannot tell.
  std::optional<process::ExitStatus> check_ended();

  // Ends the child forcibly; a child that has already ended is not an error.
  // Throws std::system_error on any other failure.
  void terminate();

  // Blocks until the child ends. Throws std::system_error on failure.
  process::ExitStatus wait();

 private:
  // Adds the run to the case's transcript, once.
  void record() noexcept;

  // Before child_, which is started with its help.
  RunRecord record_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // false once recorded, or once moved from.
  bool unrecorded_ = true;
  process::Child child_;
};

// How the tool is started as a poller in `home`: `args` after the tool's path,
// the home bound as for every tool run, and our own standard input shared.
process::SpawnRequest poller_request(const std::filesystem::path& home, std::vector<std::string> args);

// Starts the tool as a poller in `home`; a failure to start ends the case with
// `step_text`.
BackgroundPoller start_poller(const std::filesystem::path& home, std::vector<std::string> args,
                              std::string_view step_text, std::source_location where = std::source_location::current());

}  // namespace native_kiv::support
