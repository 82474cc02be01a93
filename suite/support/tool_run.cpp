#include "tool_run.h"

#include "case_context.h"
#include "case_failure.h"
#include "transcript.h"
#include "utf8_path.h"

#include <chrono>

namespace native_kiv::support {

ToolCommand& ToolCommand::arg(std::string argument) {
  request_.args.push_back(std::move(argument));
  return *this;
}

ToolCommand& ToolCommand::env(std::string name, std::string value) {
  request_.env_edits.push_back({std::move(name), std::move(value)});
  return *this;
}

ToolCommand& ToolCommand::env_remove(std::string name) {
  request_.env_edits.push_back({std::move(name), std::nullopt});
  return *this;
}

ToolCommand& ToolCommand::stdin_bytes(std::string bytes) {
  input_ = std::move(bytes);
  return *this;
}

std::vector<process::EnvEdit> home_bindings(const std::filesystem::path& home) {
  // Joined with the platform's separator: a backslash on Windows.
  return {{"HOME", utf8_text(home)}, {"USERPROFILE", utf8_text(home)}, {"VSK_HOME", utf8_text(home / ".vsk")}};
}

ToolCommand kiv_cmd(const SandboxHome& home) {
  ToolCommand command{home.tool()};
  for (auto& binding : home_bindings(home.path())) command.env(std::move(binding.name), std::move(*binding.value));
  return command;
}

namespace {

// Runs the command, recording what it did in the case's transcript as it goes.
RunResult run(const ToolCommand& command) {
  wait_for_tool_start_turn();
  const std::shared_ptr<RunRecord> record = record_run(command.request(), command.input(), /*background=*/false);
  try {
    process::Child child = process::Child::spawn(command.request());
    const HangWatch::Wait watched = watch_for_hang(child.pid(), *record, record->started);
    StreamRecorder out(record->out);
    StreamRecorder err(record->err);
    const std::string_view input = command.input() ? std::string_view(*command.input()) : std::string_view{};
    RunResult result;
    // The record, and a hang notice meanwhile, tell the exit when it comes,
    // not the later close of an output a process it left behind holds.
    result.held_open_after_exit =
        process::Pump(child, input, out, err).to_end([&record] { record->held_open_after_exit(); });
    result.status = child.wait();
    record->ended(result.status);
    // A stream whose reading failed is empty in the result.
    if (!out.error) result.out = std::move(out.kept);
    if (!err.error) result.err = std::move(err.kept);
    result.out_error = out.error;
    result.err_error = err.error;
    return result;
  } catch (const std::system_error& error) {
    record->failed("could not be run: " + describe(error));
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
