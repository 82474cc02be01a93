// The parts of Pump that are the same on every platform: the loops around
// serve(), which each platform's file defines.
#include "process.h"

#include <algorithm>
#include <climits>

namespace native_kiv::process {

// Running as long as the child still holds any of its three pipes; both loops below stop once none
// is left.
bool Pump::running() const noexcept { return child_.stdin_pipe() || child_.stdout_pipe() || child_.stderr_pipe(); }

bool Pump::to_end() {
  while (running()) serve(-1);
  return held_open_after_exit_;
}

bool Pump::until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done() && running()) {
    // Rounded up, so 0.4 ms left becomes 1 ms rather than 0, and the last sliver of time is still
    // waited for.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Clamped because the count may exceed an int; a longer wait is split across turns, each
    // recomputing what is left.
    serve(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
  }
  // Asked again, so that what the last serve() brought in counts even when the deadline or the
  // closing of the pipes ended the loop.
  return done();
}

bool pump(Child& child, std::string_view input, OutputSink& out, OutputSink& err) {
  return Pump(child, input, out, err).to_end();
}

Captured communicate(Child& child, std::optional<std::string_view> input) {
  Captured captured;
  StringSink out(captured.out, captured.out_error);
  StringSink err(captured.err, captured.err_error);
  captured.held_open_after_exit = pump(child, input.value_or(std::string_view{}), out, err);
  return captured;
}

}  // namespace native_kiv::process
