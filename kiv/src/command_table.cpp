/*
 * Builds the tool's table of commands for a CLI11 front end. Each define function registers a
 * command's arguments on its app and binds them into an argument struct held by a shared_ptr. It
 * then returns a runner lambda that shares that struct. CLI11 fills the struct while parsing, so a
 * runner is only meaningful once parsing has finished. Commands without arguments return their run
 * function directly. The live command nests three subcommands and picks among them at run time by
 * which one was parsed.
 */
#include "command_table.h"

#include <memory>

namespace kiv {
namespace {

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
  // --all and an id exclude each other, and require_option(1) demands exactly one of them, so stop
  // takes either an id or --all, never both and never neither.
  app.add_flag("--all", args->all, "Remove every perch")->excludes(id);
  app.require_option(1);
  return [args](Context& context) { return run_stop(context, *args); };
}

CommandRunner define_list(CLI::App&) { return run_list; }
CommandRunner define_session_resume(CLI::App&) { return run_session_resume; }
CommandRunner define_cleanup_session(CLI::App&) { return run_cleanup_session; }

// deliver and send share these arguments; only send adds --deferred, so deliver always stores its
// message with a wake.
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
  // Traced: "signoff true alice" sets stop_perch to true and own_id to alice; "signoff alice" sets
  // own_id to alice and leaves stop_perch as it was; "signoff alice bob" rejects bob as an extra
  // argument.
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
  // The two positional words are captured raw and interpreted only later, because what the first
  // word means depends on its value.
  auto words = std::make_shared<std::pair<std::optional<std::string>, std::optional<std::string>>>();
  auto* signoff_cmd = app.add_subcommand("signoff", "Sign off; with true, also remove your perch");
  signoff_cmd->add_option("true_or_false", words->first, "true: also remove your perch (any other word: your id)");
  signoff_cmd->add_option("id", words->second, kOwnIdHelp);
  // The callback runs once this subcommand has been parsed, so signoff is filled in before the
  // runner reads it.
  signoff_cmd->callback([words, signoff] { interpret_signoff(words->first, words->second, *signoff); });

  // Captured by value, so the argument shared_ptrs outlive this function; a subcommand pointer
  // tests true when that subcommand was given on the command line.
  return [=](Context& context) {
    if (*commune_cmd) return run_live_commune(context, *commune);
    if (*psyche_cmd) return run_live_psyche_download(context, *psyche);
    return run_live_signoff(context, *signoff);  // live requires one of the three
  };
}

// Each entry pairs a command name and its help text with its define function; command_table
// exposes the array as a span without copying it.
constexpr CommandSpec kCommands[] = {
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

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace kiv
