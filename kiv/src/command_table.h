#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <span>

#include "commands.h"

namespace kiv {

// Runs a parsed command and returns its exit code.
using CommandRunner = std::function<int(Context&)>;

// One command of the tool: `define` adds its arguments to a CLI11 app and
// returns what runs it once the app has parsed the command line.
struct CommandSpec {
  const char* name;
  const char* description;
  CommandRunner (*define)(CLI::App& app);
};

std::span<const CommandSpec> command_table();

}  // namespace kiv
