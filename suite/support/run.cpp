#include "run.h"

#include "checks.h"
#include "transcript.h"

#include <chrono>

namespace native_kiv::support {

namespace {

RunResult run_and_wait(const ToolCommand& command) {
  auto child = process::Child::spawn(command.request());
  process::Captured captured = process::communicate(child, command.input());
  RunResult result;
  result.status = child.wait();
  if (!captured.out_error) result.out = std::move(captured.out);
  if (!captured.err_error) result.err = std::move(captured.err);
  return result;
}

// Runs the command and adds what it did to the case's transcript.
RunResult run(const ToolCommand& command) {
  RunRecord record;
  record.command_line.push_back(command.request().program);
  record.command_line.insert(record.command_line.end(), command.request().args.begin(), command.request().args.end());
  record.env_edits = command.request().env_edits;
  record.input = command.input();
  const auto start = std::chrono::steady_clock::now();
  try {
    RunResult result = run_and_wait(command);
    record.duration = std::chrono::steady_clock::now() - start;
    record.status = result.status;
    record.out = result.out;
    record.err = result.err;
    record_run(std::move(record));
    return result;
  } catch (const std::system_error& error) {
    record.duration = std::chrono::steady_clock::now() - start;
    record.failure = "could not be run: " + describe(error);
    record_run(std::move(record));
    throw;
  }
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
