#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>

#include "command_table.h"
#include "failure.h"
#include "report.h"
#include "standard_output.h"

namespace kiv {
namespace {

constexpr const char* kDescription = "Perches, messages and presence for agent sessions on one machine.";

// CLI11 reports a parse error as "<what>" plus a pointer to --help; callers of
// this tool (and the agents reading its output) look for a "Usage:" line, so
// the failing command's usage is printed instead.
int usage_error(const CLI::App& app, std::string_view problem) {
  const CLI::App* command = &app;
  std::string name = app.get_name();
  while (!command->get_subcommands().empty()) {
    command = command->get_subcommands().front();
    name += " " + command->get_name();
  }
  report_failure(problem);
  std::cerr << CLI::Formatter().make_usage(command, name) << "Run '" << name << " --help' for details.\n";
  return kExitUsage;
}

// Help that could not be printed is an error like any other lost output.
int checked_help(int code) {
  if (code != 0) return code;
  try {
    flush_standard_output();
    return 0;
  } catch (const Failure& failure) {
    report_failure(failure.what());
    return failure.exit_code();
  }
}

// Parses the command line with `app`. Returns the exit code when the process
// is done already (help shown, or a usage error), nullopt when the command is
// to run.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::Success& help) {
    return checked_help(app.exit(help));
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error.what());
  }
}

int run(const CommandRunner& runner) {
  try {
    Context context = Context::from_environment();
    const int code = runner(context);
    // A success whose output was lost is none.
    if (code == 0) flush_standard_output();
    return code;
  } catch (const Failure& failure) {
    report_failure(failure.what());
    return failure.exit_code();
  } catch (const std::exception& error) {
    report_failure(error.what());
    return kExitFailure;
  }
}

}  // namespace

int run_cli(int argc, char** argv) {
  // Every agent action starts a process, so only the parser of the command
  // asked for is built; the whole tree is built for help and for a command
  // line that names no command.
  if (argc > 1) {
    for (const CommandSpec& spec : command_table()) {
      if (std::string_view(argv[1]) != spec.name) continue;
      CLI::App app{spec.description, std::string("kiv ") + spec.name};
      const CommandRunner runner = spec.define(app);
      if (const auto done = parse(app, argc - 1, argv + 1)) return *done;
      return run(runner);
    }
  }
  CLI::App app{kDescription, "kiv"};
  app.require_subcommand(1);
  app.footer("The store is $VSK_HOME, else $HOME/.vsk. Message bodies are read from standard input.");
  std::vector<std::pair<const CLI::App*, CommandRunner>> runners;
  for (const CommandSpec& spec : command_table()) {
    CLI::App* command = app.add_subcommand(spec.name, spec.description);
    runners.emplace_back(command, spec.define(*command));
  }
  // No command of that name (the loop above found none).
  if (argc > 1 && argv[1][0] != '-') return usage_error(app, "unknown command '" + std::string(argv[1]) + "'");
  if (const auto done = parse(app, argc, argv)) return *done;
  // require_subcommand(1): exactly one command was parsed.
  const auto chosen = std::find_if(runners.begin(), runners.end(), [](const auto& entry) { return entry.first->parsed(); });
  return run(chosen->second);
}

}  // namespace kiv
