// The command line: the command table, which defines every command's
// arguments, and the parsing that picks one command, runs it and turns what
// ended it into an exit code and a message. This is the one source that
// compiles the command-line library.
//
// Adding a command takes two places: its implementation (commands.h and
// commands.cpp) and its entry in the command table below, a `define_*`
// function for its arguments and a row in kCommands.

#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "diagnostics.h"

namespace kiv {
namespace {

// ---- The command table -----------------------------------------------------

// Runs a parsed command and returns its exit code.
using CommandRunner = std::function<int(Context&)>;

// One command of the tool: `define` adds its arguments to a CLI11 app and
// returns what runs it once the app has parsed the command line.
struct CommandEntry {
  const char* name;
  const char* description;
  CommandRunner (*define)(CLI::App& app);
};

constexpr const char* kOwnIdHelp = "Your id (default: your session's perch)";

CommandRunner define_setup(CLI::App& app) {
  auto args = std::make_shared<SetupArgs>();
  app.add_option("id", args->id, "Perch id")->required();
  app.add_flag("--worker", args->worker, "Make it a worker perch (state \"working\")");
  return [args](Context& context) { return run_setup(context, *args); };
}

CommandRunner define_stop(CLI::App& app) {
  auto args = std::make_shared<StopArgs>();
  auto* id = app.add_option("id", args->id, "Perch id");
  app.add_flag("--all", args->all, "Remove every perch")->excludes(id);
  app.require_option(1);
  return [args](Context& context) { return run_stop(context, *args); };
}

CommandRunner define_list(CLI::App&) { return run_list; }
CommandRunner define_session_resume(CLI::App&) { return run_session_resume; }
CommandRunner define_cleanup_session(CLI::App&) { return run_cleanup_session; }

std::shared_ptr<SendArgs> add_send_arguments(CLI::App& app) {
  auto args = std::make_shared<SendArgs>();
  app.add_option("receiver", args->receiver, "Receiving perch id")->required();
  app.add_option("sender", args->sender, kOwnIdHelp);
  return args;
}

CommandRunner define_deliver(CLI::App& app) {
  auto args = add_send_arguments(app);
  return [args](Context& context) { return run_send(context, *args); };
}

CommandRunner define_send(CLI::App& app) {
  auto args = add_send_arguments(app);
  app.add_flag("--deferred", args->deferred, "Do not wake its poller; go out with the next wake");
  return [args](Context& context) { return run_send(context, *args); };
}

CommandRunner define_reply(CLI::App& app) {
  auto args = std::make_shared<ReplyArgs>();
  app.add_option("to", args->to, "Perch id to answer")->required();
  app.add_option("own_id", args->own_id, kOwnIdHelp);
  return [args](Context& context) { return run_reply(context, *args); };
}

CommandRunner define_poll(CLI::App& app) {
  auto args = std::make_shared<PollArgs>();
  app.add_option("id", args->id, "Perch id")->required();
  app.add_flag("--setup", args->setup, "Create the perch first, with this poller as its owner");
  app.add_flag("--once", args->once, "Exit after the first wake that hands out messages");
  return [args](Context& context) { return run_poll(context, *args); };
}

CommandRunner define_reboot(CLI::App& app) {
  auto args = std::make_shared<OwnIdArgs>();
  app.add_option("id", args->own_id, kOwnIdHelp);
  return [args](Context& context) { return run_reboot(context, *args); };
}

// `live signoff [true|false] [<id>]`: a first word of true or false is the
// flag, never an id; any other first word is the id.
void interpret_signoff(std::optional<std::string> first, std::optional<std::string> second, SignoffArgs& args) {
  if (first == "true" || first == "false") {
    args.stop_perch = first == "true";
    first = std::move(second);
  } else if (second) {
    throw CLI::ExtrasError({*second});
  }
  args.own_id = std::move(first);
}

CommandRunner define_live(CLI::App& app) {
  app.require_subcommand(1);
  auto commune = std::make_shared<OwnIdArgs>();
  auto* commune_cmd = app.add_subcommand("commune", "Send standard input to every other perch");
  commune_cmd->add_option("id", commune->own_id, kOwnIdHelp);

  auto psyche = std::make_shared<OwnIdArgs>();
  auto* psyche_cmd = app.add_subcommand("psyche-download", "Print your perch record; join the live agents");
  psyche_cmd->add_option("id", psyche->own_id, kOwnIdHelp);

  auto signoff = std::make_shared<SignoffArgs>();
  auto words = std::make_shared<std::pair<std::optional<std::string>, std::optional<std::string>>>();
  auto* signoff_cmd = app.add_subcommand("signoff", "Sign off; with true, also remove your perch");
  signoff_cmd->add_option("true_or_false", words->first, "true: also remove your perch (any other word: your id)");
  signoff_cmd->add_option("id", words->second, kOwnIdHelp);
  signoff_cmd->callback([words, signoff] { interpret_signoff(words->first, words->second, *signoff); });

  return [=](Context& context) {
    if (*commune_cmd) return run_live_commune(context, *commune);
    if (*psyche_cmd) return run_live_psyche_download(context, *psyche);
    return run_live_signoff(context, *signoff);  // live requires one of the three
  };
}

constexpr CommandEntry kCommands[] = {
    {"setup", "Create a perch, or refresh the record of an existing one", define_setup},
    {"stop", "Remove a perch with its messages; its poller ends", define_stop},
    {"list", "List perches: id, state, messages waiting", define_list},
    {"session-resume", "Name the perches an agent may take up again", define_session_resume},
    {"cleanup-session", "Tidy the store; remove this session's perches whose process ended", define_cleanup_session},
    {"deliver", "Send standard input to <receiver> (same as send)", define_deliver},
    {"send", "Send standard input to <receiver>'s perch", define_send},
    {"reply", "Answer <to>, who sent you a message, with standard input", define_reply},
    {"poll", "Wait for messages and print them (see README for the format)", define_poll},
    {"reboot", "Give your perch a fresh record; its messages stay", define_reboot},
    {"live", "Presence commands of a live agent: commune, psyche-download, signoff", define_live},
};

// ---- Parsing and running ---------------------------------------------------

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
    for (const CommandEntry& command : kCommands) {
      if (std::string_view(argv[1]) != command.name) continue;
      CLI::App app{command.description, std::string("kiv ") + command.name};
      const CommandRunner runner = command.define(app);
      if (const auto done = parse(app, argc - 1, argv + 1)) return *done;
      return run(runner);
    }
  }
  CLI::App app{kDescription, "kiv"};
  app.require_subcommand(1);
  app.footer("The store is $VSK_HOME, else $HOME/.vsk. Message bodies are read from standard input.");
  std::vector<std::pair<const CLI::App*, CommandRunner>> runners;
  for (const CommandEntry& command : kCommands) {
    CLI::App* subcommand = app.add_subcommand(command.name, command.description);
    runners.emplace_back(subcommand, command.define(*subcommand));
  }
  // No command of that name (the loop above found none).
  if (argc > 1 && argv[1][0] != '-') return usage_error(app, "unknown command '" + std::string(argv[1]) + "'");
  if (const auto done = parse(app, argc, argv)) return *done;
  // require_subcommand(1): exactly one command was parsed.
  const auto chosen =
      std::find_if(runners.begin(), runners.end(), [](const auto& entry) { return entry.first->parsed(); });
  return run(chosen->second);
}

}  // namespace kiv
