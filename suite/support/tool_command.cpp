/*
 * Builds one tool invocation by appending each argument and environment edit to the spawn request
 * in call order, and keeps the standard-input bytes apart from the request; kiv_cmd starts from
 * kKivBin and binds the run to a home.
 */
#include "tool_command.h"

#include "kiv_bin.h"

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
  return {{"HOME", home.string()}, {"USERPROFILE", home.string()}, {"VSK_HOME", (home / ".vsk").string()}};
}

ToolCommand kiv_cmd(const std::filesystem::path& home) {
  ToolCommand command{std::string(kKivBin)};
  // Each of the three bindings carries a value, so dereferencing it never reads an empty optional.
  for (auto& binding : home_bindings(home)) command.env(std::move(binding.name), std::move(*binding.value));
  return command;
}

}  // namespace native_kiv::support
