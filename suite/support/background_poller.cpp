#include "background_poller.h"

#include "checks.h"
#include "kiv_bin.h"
#include "tool_command.h"

#include <system_error>
#include <utility>

namespace native_kiv::support {

namespace {

RunRecord background_record(const process::SpawnRequest& request) {
  RunRecord record;
  record.command_line.push_back(request.program);
  record.command_line.insert(record.command_line.end(), request.args.begin(), request.args.end());
  record.env_edits = request.env_edits;
  record.background = true;
  return record;
}

// A start that fails is a run of the case all the same, and is recorded.
process::Child spawn_recorded(const process::SpawnRequest& request, RunRecord& record) {
  try {
    return process::Child::spawn(request);
  } catch (const std::system_error& error) {
    record.failure = "could not be run: " + describe(error);
    record_run(std::move(record));
    throw;
  }
}

}  // namespace

BackgroundPoller::BackgroundPoller(const process::SpawnRequest& request)
    : record_(background_record(request)), child_(spawn_recorded(request, record_)) {}

BackgroundPoller::BackgroundPoller(BackgroundPoller&& other) noexcept
    : record_(std::move(other.record_)),
      started_(other.started_),
      unrecorded_(std::exchange(other.unrecorded_, false)),
      child_(std::move(other.child_)) {}

BackgroundPoller::~BackgroundPoller() { record(); }

void BackgroundPoller::record() noexcept {
  if (!std::exchange(unrecorded_, false)) return;
  record_.duration = std::chrono::steady_clock::now() - started_;
  try {
    record_run(std::move(record_));
  } catch (...) {
    // The transcript only helps to read a failure; losing it changes nothing.
  }
}

RunResult BackgroundPoller::collect(std::string_view wait_step_text, std::source_location where) && {
  // Taken out first, so that whatever happens below the poller is spent.
  process::Child child = std::move(child_);
  process::Captured captured;
  try {
    captured = process::communicate(child, std::nullopt);
  } catch (const std::system_error& error) {
    record_.failure = "its output could not be read: " + describe(error);
    fail_step(kGenericStepText, error, where);
  }
  for (const std::error_code& read_error : {captured.out_error, captured.err_error}) {
    if (!read_error) continue;
    record_.failure = "its output could not be read: " + describe(std::system_error(read_error));
    fail_step(kGenericStepText, std::system_error(read_error), where);
  }
  RunResult result;
  try {
    result.status = child.wait();
  } catch (const std::system_error& error) {
    record_.failure = "could not be waited for: " + describe(error);
    fail_step(wait_step_text, error, where);
  }
  result.out = std::move(captured.out);
  result.err = std::move(captured.err);
  record_.status = result.status;
  record_.out = result.out;
  record_.err = result.err;
  record();
  return result;
}

process::UniqueFd BackgroundPoller::take_output() noexcept { return std::move(child_.stdout_pipe()); }

std::optional<process::ExitStatus> BackgroundPoller::check_ended() {
  std::optional<process::ExitStatus> status = child_.try_wait();
  if (status) record_.status = status;
  return status;
}

void BackgroundPoller::terminate() { child_.terminate(); }

process::ExitStatus BackgroundPoller::wait() {
  process::ExitStatus status = child_.wait();
  record_.status = status;
  return status;
}

process::SpawnRequest poller_request(const std::filesystem::path& home, std::vector<std::string> args) {
  process::SpawnRequest request;
  request.program = std::string(kKivBin);
  request.args = std::move(args);
  request.env_edits = home_bindings(home);
  request.pipe_stdin = false;
  return request;
}

BackgroundPoller start_poller(const std::filesystem::path& home, std::vector<std::string> args,
                              std::string_view step_text, std::source_location where) {
  try {
    return BackgroundPoller(poller_request(home, std::move(args)));
  } catch (const std::system_error& error) {
    fail_step(step_text, error, where);
  }
}

}  // namespace native_kiv::support
