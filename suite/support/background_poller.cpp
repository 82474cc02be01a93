#include "background_poller.h"

#include "checks.h"
#include "kiv_bin.h"
#include "tool_command.h"

#include <system_error>
#include <utility>

namespace native_kiv::support {

BackgroundPoller::BackgroundPoller(const process::SpawnRequest& request) : child_(process::Child::spawn(request)) {}

RunResult BackgroundPoller::collect(std::string_view wait_step_text, std::source_location where) && {
  // Taken out first, so that whatever happens below the poller is spent.
  process::Child child = std::move(child_);
  process::Captured captured;
  try {
    captured = process::communicate(child, std::nullopt);
  } catch (const std::system_error& error) {
    fail_step(kGenericStepText, error, where);
  }
  for (const std::error_code& read_error : {captured.out_error, captured.err_error}) {
    if (read_error) fail_step(kGenericStepText, std::system_error(read_error), where);
  }
  RunResult result;
  try {
    result.status = child.wait();
  } catch (const std::system_error& error) {
    fail_step(wait_step_text, error, where);
  }
  result.out = std::move(captured.out);
  result.err = std::move(captured.err);
  return result;
}

process::UniqueFd BackgroundPoller::take_output() noexcept { return std::move(child_.stdout_pipe()); }

std::optional<process::ExitStatus> BackgroundPoller::check_ended() { return child_.try_wait(); }

void BackgroundPoller::terminate() { child_.terminate(); }

process::ExitStatus BackgroundPoller::wait() { return child_.wait(); }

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
