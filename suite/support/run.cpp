/*
 * Runs a tool command to its end and records what it did in the case's transcript. The record is
 * made before the spawn, so a tool that cannot be started still leaves its failure there.
 * run_to_completion turns that failure into a step failure, and discarded_run swallows it.
 */
#include "run.h"

#include "checks.h"
#include "hang_watch.h"
#include "transcript.h"

namespace native_kiv::support {

namespace {

// Runs the command, recording what it did in the case's transcript as it goes.
RunResult run(const ToolCommand& command) {
  const std::shared_ptr<RunRecord> record = record_run(command.request(), /*background=*/false);
  // The input is recorded before the spawn, so a run that cannot start still shows what it was to
  // be fed.
  record->input = command.input();
  try {
    process::Child child = process::Child::spawn(command.request());
    const HangWatch::Wait watched = watch_for_hang(child.pid(), record->command_line, record->started);
    process::Captured captured = process::communicate(child, command.input());
    record->out.append(captured.out);
    record->err.append(captured.err);
    record->held_open_after_exit = captured.held_open_after_exit;
    RunResult result;
    result.status = child.wait();
    record->ended(result.status);
    // When reading an output failed, the result keeps that output's default, while the record
    // still holds the bytes that were captured.
    if (!captured.out_error) result.out = std::move(captured.out);
    if (!captured.err_error) result.err = std::move(captured.err);
    return result;
  } catch (const std::system_error& error) {
    record->failure = "could not be run: " + describe(error);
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
