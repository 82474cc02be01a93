/*
 * Stores standard input in the receiver's perch as an ordinary message from the sender, waking its
 * poller unless the message is deferred.
 */
#include "commands.h"
#include "delivery.h"
#include "failure.h"
#include "identity.h"
#include "ids.h"
#include "message.h"
#include "report.h"
#include "stdin_body.h"

namespace kiv {

int run_send(Context& context, const SendArgs& args) {
  require_valid_id(args.receiver, "receiver");
  const std::string sender =
      resolve_own_id(context.store, args.sender, context.session_id, "kiv send " + args.receiver + " <your id>");
  // The receiver is checked before standard input is read, so a missing perch fails without
  // consuming the body.
  if (!context.store.has_perch(args.receiver)) fail_no_perch(args.receiver);
  const std::string body = read_body_from_stdin();
  store_message(context.store, args.receiver, {sender, kKindMessage, body},
                args.deferred ? Placement::deferred : Placement::wake, context.names);
  report((args.deferred ? "DEFERRED:" : "SENT:") + args.receiver);
  return 0;
}

}  // namespace kiv
