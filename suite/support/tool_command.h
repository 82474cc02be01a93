#pragma once

#include "process/process.h"

#include <filesystem>
#include <optional>
#include <string>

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

// A command for the tool under test, bound to `home`.
ToolCommand kiv_cmd(const std::filesystem::path& home);

}  // namespace native_kiv::support
