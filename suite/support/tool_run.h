#pragma once

// One run of the tool to completion: the command (program, arguments,
// environment, input), and the run that feeds it, drains it, waits for it and
// records it in the case's transcript.

#include "process/process.h"
#include "sandbox_home.h"
#include "transcript.h"

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace native_kiv::support {

// One invocation of the tool: program, arguments, environment changes and the
// bytes for its standard input. Each setter gives back the same command so a
// case can chain them.
class ToolCommand {
 public:
  explicit ToolCommand(std::string program) { request_.program = std::move(program); }

  ToolCommand& arg(std::string argument);
  ToolCommand& env(std::string name, std::string value);
  // The child does not inherit `name`; the test program keeps it.
  ToolCommand& env_remove(std::string name);
  // A later call replaces the bytes of an earlier one.
  ToolCommand& stdin_bytes(std::string bytes);

  // Standard input is always a pipe for a run to completion.
  const process::SpawnRequest& request() const noexcept { return request_; }
  // nullopt: no bytes set, and the tool reads end of input at once.
  const std::optional<std::string>& input() const noexcept { return input_; }

 private:
  process::SpawnRequest request_;
  std::optional<std::string> input_;
};

// The environment edits that bind a tool run to a sandbox home: HOME and
// USERPROFILE to the home, VSK_HOME to the home's ".vsk".
std::vector<process::EnvEdit> home_bindings(const std::filesystem::path& home);

// A command for the tool `home` is set up for, bound to `home`.
ToolCommand kiv_cmd(const SandboxHome& home);

// What one finished tool run left behind: a child run to its end, as the
// process layer captures one. run_to_completion leaves a stream whose
// reading failed empty, beside its error; a poller's collect ends the case
// on one.
using RunResult = process::Captured;

// Starts the command, feeds its standard input, drains both outputs and waits
// for it without any time limit. When the tool cannot be started or waited
// for, the case ends with a step failure: `step_text` where given, else the
// generic text.
RunResult run_to_completion(const ToolCommand& command, std::optional<std::string_view> step_text = std::nullopt,
                            std::source_location where = std::source_location::current());

// A run whose every outcome, a failure to start included, is ignored.
void discarded_run(const ToolCommand& command) noexcept;

}  // namespace native_kiv::support
