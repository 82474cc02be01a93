#include "run.h"

#include "checks.h"

namespace native_kiv::support {

namespace {

RunResult run(const ToolCommand& command) {
  auto child = process::Child::spawn(command.request());
  process::Captured captured = process::communicate(child, command.input());
  RunResult result;
  result.status = child.wait();
  if (!captured.out_error) result.out = std::move(captured.out);
  if (!captured.err_error) result.err = std::move(captured.err);
  return result;
}

}  // namespace

RunResult run_to_completion(const ToolCommand& command, std::optional<std::string_view> step_text,
                            std::source_location where) {
  try {
    return run(command);
  } catch (const std::system_error& error) {
    fail_step(step_text.value_or(kGenericStepText), error, where);
  }
}

void discarded_run(const ToolCommand& command) noexcept {
  try {
    run(command);
  } catch (...) {
    // Whatever happened to it, this run is not judged.
  }
}

}  // namespace native_kiv::support
