#include <iostream>

#include "commands.h"
#include "delivery.h"
#include "failure.h"
#include "identity.h"
#include "live_registry.h"
#include "mailbox.h"
#include "message.h"
#include "perch_lifecycle.h"
#include "perch_records.h"
#include "report.h"
#include "standard_output.h"
#include "stdin_body.h"

namespace kiv {
namespace {

// The live commands act for an agent that has a perch.
std::string own_perch(Context& context, const std::optional<std::string>& given_id, std::string_view command) {
  const std::string own =
      resolve_own_id(context.store, given_id, context.session_id, "kiv live " + std::string(command) + " <your id>");
  if (!context.store.has_perch(own)) fail_no_perch(own);
  return own;
}

PerchInfo own_record(const Context& context, const std::string& own) {
  auto info = read_perch_info(context.store, own);
  if (!info) throw Failure("the record of perch '" + own + "' is missing or unusable; run kiv reboot " + own);
  return *info;
}

}  // namespace

// Sends standard input, from me, to every other perch.
int run_live_commune(Context& context, const OwnIdArgs& args) {
  const std::string own = own_perch(context, args.own_id, "commune");
  const std::string body = read_body_from_stdin();
  int reached = 0;
  for (const std::string& id : context.store.perch_ids()) {
    if (id == own) continue;
    try {
      store_message(context.store, id, {own, kKindCommune, body}, Placement::wake, context.names);
      report("SENT:" + id);
      ++reached;
    } catch (const Failure& problem) {
      warn(problem.what());  // one perch going away must not stop the others
    }
  }
  update_live_registry(context.home, own, LiveChange::touch, context.names);
  report("COMMUNED:" + std::to_string(reached));
  return 0;
}

// Prints my perch record with the number of waiting messages, as one JSON
// line, and registers me as a live agent.
int run_live_psyche_download(Context& context, const OwnIdArgs& args) {
  const std::string own = own_perch(context, args.own_id, "psyche-download");
  const PerchInfo info = own_record(context, own);
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  const auto waiting = Mailbox(*perch).waiting().value_or(std::vector<WaitingMessage>{});
  const auto ordinary = count_ordinary(waiting);
  std::cout << to_json(info, {{"waiting", static_cast<long long>(ordinary)},
                              {"deferred", static_cast<long long>(waiting.size() - ordinary)}})
            << '\n';
  // Joining the live agents means the record was seen.
  flush_standard_output();
  update_live_registry(context.home, own, LiveChange::join, context.names);
  report("DOWNLOADED:" + own);
  return 0;
}

// Marks me signed off (session-resume no longer offers my perch) and drops me
// from the live agents; with `true`, removes my perch as well.
int run_live_signoff(Context& context, const SignoffArgs& args) {
  const std::string own = own_perch(context, args.own_id, "signoff [true|false]");
  update_live_registry(context.home, own, LiveChange::leave, context.names);
  if (args.stop_perch) {
    remove_perch(context.store, own, context.names);
    report("SIGNED_OFF:" + own);
    report("STOPPED:" + own);
    return 0;
  }
  PerchInfo info = own_record(context, own);
  info.state = kStateSignedOff;
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  write_perch_info(*perch, info, context.names);
  report("SIGNED_OFF:" + own);
  return 0;
}

}  // namespace kiv
