#include "cli.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "commands.h"
#include "failure.h"

namespace kiv {
namespace {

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
  std::cerr << "kiv: " << problem << '\n'
            << CLI::Formatter().make_usage(command, name) << "Run '" << name << " --help' for details.\n";
  return kExitUsage;
}

// `live signoff [true|false] [<id>]`: a first word of true or false is the
// flag, never an id.
std::optional<SignoffArgs> interpret_signoff(const std::vector<std::string>& words) {
  SignoffArgs args;
  std::size_t next = 0;
  if (!words.empty() && (words[0] == "true" || words[0] == "false")) args.stop_perch = words[next++] == "true";
  if (next < words.size()) args.own_id = words[next++];
  if (next < words.size()) return std::nullopt;
  return args;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"Perches, messages and presence for agent sessions on one machine.", "kiv"};
  app.require_subcommand(1);
  app.footer("The store is $VSK_HOME, else $HOME/.vsk. Message bodies are read from standard input.");

  SetupArgs setup;
  auto* setup_cmd = app.add_subcommand("setup", "Create a perch, or refresh the record of an existing one");
  setup_cmd->add_option("id", setup.id, "Perch id")->required();
  setup_cmd->add_flag("--worker", setup.worker, "Make it a worker perch (state \"working\")");

  StopArgs stop;
  auto* stop_cmd = app.add_subcommand("stop", "Remove a perch with its messages; its poller ends");
  auto* stop_id = stop_cmd->add_option("id", stop.id, "Perch id");
  stop_cmd->add_flag("--all", stop.all, "Remove every perch")->excludes(stop_id);
  stop_cmd->require_option(1);

  app.add_subcommand("list", "List perches: id, state, messages waiting");
  app.add_subcommand("session-resume", "Name the perches an agent may take up again");
  app.add_subcommand("cleanup-session", "Tidy the store; remove this session's perches whose process ended");

  SendArgs deliver;
  auto* deliver_cmd = app.add_subcommand("deliver", "Send standard input to <receiver> (same as send)");
  deliver_cmd->add_option("receiver", deliver.receiver, "Receiving perch id")->required();
  deliver_cmd->add_option("sender", deliver.sender, "Your id (default: your session's perch)");

  SendArgs send;
  auto* send_cmd = app.add_subcommand("send", "Send standard input to <receiver>'s perch");
  send_cmd->add_option("receiver", send.receiver, "Receiving perch id")->required();
  send_cmd->add_option("sender", send.sender, "Your id (default: your session's perch)");
  send_cmd->add_flag("--deferred", send.deferred, "Do not wake its poller; go out with the next wake");

  ReplyArgs reply;
  auto* reply_cmd = app.add_subcommand("reply", "Answer <to>, who sent you a message, with standard input");
  reply_cmd->add_option("to", reply.to, "Perch id to answer")->required();
  reply_cmd->add_option("own_id", reply.own_id, "Your id (default: your session's perch)");

  PollArgs poll;
  auto* poll_cmd = app.add_subcommand("poll", "Wait for messages and print them (see README for the format)");
  poll_cmd->add_option("id", poll.id, "Perch id")->required();
  poll_cmd->add_flag("--setup", poll.setup, "Create the perch first, with this poller as its listener");
  poll_cmd->add_flag("--once", poll.once, "Exit after the first wake that hands out messages");

  OwnIdArgs reboot;
  auto* reboot_cmd = app.add_subcommand("reboot", "Give your perch a fresh record; its messages stay");
  reboot_cmd->add_option("id", reboot.own_id, "Your id (default: your session's perch)");

  auto* live_cmd = app.add_subcommand("live", "Presence commands of a live agent");
  live_cmd->require_subcommand(1);
  OwnIdArgs commune;
  auto* commune_cmd = live_cmd->add_subcommand("commune", "Send standard input to every other perch");
  commune_cmd->add_option("id", commune.own_id, "Your id (default: your session's perch)");
  OwnIdArgs psyche;
  auto* psyche_cmd = live_cmd->add_subcommand("psyche-download", "Print your perch record; join the live agents");
  psyche_cmd->add_option("id", psyche.own_id, "Your id (default: your session's perch)");
  std::vector<std::string> signoff_words;
  auto* signoff_cmd = live_cmd->add_subcommand("signoff", "Sign off; with true, also remove your perch");
  signoff_cmd->add_option("args", signoff_words, "[true|false] [<your id>]")->expected(0, 2);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error.what());
  }

  try {
    Context context = Context::from_environment();
    if (*setup_cmd) return run_setup(context, setup);
    if (*stop_cmd) return run_stop(context, stop);
    if (app.got_subcommand("list")) return run_list(context);
    if (app.got_subcommand("session-resume")) return run_session_resume(context);
    if (app.got_subcommand("cleanup-session")) return run_cleanup_session(context);
    if (*deliver_cmd) return run_send(context, deliver);
    if (*send_cmd) return run_send(context, send);
    if (*reply_cmd) return run_reply(context, reply);
    if (*poll_cmd) return run_poll(context, poll);
    if (*reboot_cmd) return run_reboot(context, reboot);
    if (*commune_cmd) return run_live_commune(context, commune);
    if (*psyche_cmd) return run_live_psyche_download(context, psyche);
    // live requires one of its three commands, so what is left is signoff.
    const auto signoff = interpret_signoff(signoff_words);
    if (!signoff) return usage_error(app, "live signoff takes [true|false] [<your id>]");
    return run_live_signoff(context, *signoff);
  } catch (const Failure& failure) {
    std::cerr << "kiv: " << failure.what() << '\n';
    return failure.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "kiv: " << error.what() << '\n';
    return kExitFailure;
  }
}

}  // namespace kiv
