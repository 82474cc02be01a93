#include "commands.h"
#include "delivery.h"
#include "failure.h"
#include "identity.h"
#include "ids.h"
#include "mailbox.h"
#include "message.h"
#include "report.h"
#include "stdin_body.h"

namespace kiv {

// Answers <to>: allowed when a message from <to> waits in my perch or was the
// last one from <to> handed out to me; the body goes to <to> as a reply.
int run_reply(Context& context, const ReplyArgs& args) {
  require_valid_id(args.to, "receiver");
  const std::string own =
      resolve_own_id(context.store, args.own_id, context.session_id, "kiv reply " + args.to + " <your id>");
  const auto perch = PerchDir::open(context.store, own);
  if (!perch || !perch->is_ready()) fail_no_perch(own);
  if (!Mailbox(*perch).has_message_from(args.to)) {
    throw Failure("NO_MESSAGES:" + args.to + " (no message from '" + args.to + "' to '" + own + "' to reply to)");
  }
  if (!context.store.has_perch(args.to)) fail_no_perch(args.to);
  const std::string body = read_body_from_stdin();
  store_message(context.store, args.to, {own, kKindReply, body}, Placement::wake, context.names);
  report("REPLIED:" + args.to);
  return 0;
}

}  // namespace kiv
