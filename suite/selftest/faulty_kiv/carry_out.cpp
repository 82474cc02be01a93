#include "carry_out.h"

#include "leftovers.h"
#include "own_streams.h"
#include "stream_sink.h"
#include "process/process.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

namespace {

constexpr std::string_view kRealKiv = KIV_REAL_TOOL;

// The identity a command line names: the word after the command.
std::string identity_in(std::span<const std::string> args) { return args.size() > 1 ? args[1] : std::string(); }

std::vector<std::string> real_args(const Plan& plan, std::span<const std::string> args) {
  if (plan.run == RealRun::setup_only) return {"setup", identity_in(args)};
  std::vector<std::string> kept;
  for (const std::string& arg : args) {
    if (arg != plan.drop_argument) kept.push_back(arg);
  }
  return kept;
}

process::Child start_real(const Plan& plan, std::span<const std::string> args) {
  // Sharing our standard input hands the caller's bytes on untouched, and a
  // poller's inherited input stays what the caller made it. Input to be
  // ignored is a pipe of the real tool's own, closed at once: empty.
  const bool own_input = plan.input == Input::ignored;
  // In our process group: the real tool stands in for us, and whoever ends
  // us by our group ends it too.
  process::Child child = process::Child::spawn(
      {std::string(kRealKiv), real_args(plan, args), {}, own_input, /*own_process_group=*/false});
  child.stdin_pipe().reset();
  return child;
}

// A run that ends by a signal is told the way a shell tells it.
int code_of(const process::ExitStatus& status) { return status.signal != 0 ? 128 + status.signal : status.code; }

void remove_ready_marker(std::span<const std::string> args) {
  const char* data_dir = std::getenv("VSK_HOME");
  if (data_dir == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(data_dir) / "kivery" / identity_in(args) / "ready", ignored);
}

}  // namespace

int carry_out(const Plan& plan, std::span<const std::string> args) {
  leave_behind(plan.leave);
  if (plan.flood_bytes > 0) flood_both(plan.flood_bytes);
  if (plan.err_chatter_bytes > 0) chatter_on_stderr(plan.err_chatter_bytes);
  if (plan.read_input_first) drain_own_input();
  StreamSink out(plan.out, STDOUT_FILENO, STDERR_FILENO);
  StreamSink err(plan.err, STDERR_FILENO, STDOUT_FILENO);
  int real_code = 0;
  if (plan.run == RealRun::none) {
    out.finish();
    err.finish();
  } else {
    process::Child child = start_real(plan, args);
    // Its standard input is ours or closed already: nothing to write.
    process::pump(child, {}, out, err);
    real_code = code_of(child.wait());
  }
  if (plan.remove_ready_marker) remove_ready_marker(args);
  if (plan.afterwards == Afterwards::linger_until_released) wait_until_released();
  if (plan.afterwards == Afterwards::never_end) stay_for_ever();
  if (plan.raise_signal != 0) std::raise(plan.raise_signal);
  return plan.exit_code != nullptr ? plan.exit_code(real_code) : real_code;
}

}  // namespace native_kiv::selftest
