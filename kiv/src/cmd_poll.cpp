#include <unistd.h>

#include <algorithm>

#include "commands.h"
#include "failure.h"
#include "ids.h"
#include "inbox_watcher.h"
#include "mailbox.h"
#include "message_handout.h"
#include "perch_dir.h"
#include "perch_lifecycle.h"
#include "report.h"
#include "signal_hold.h"

namespace kiv {
namespace {

[[noreturn]] void fail_perch_gone(const std::string& id) {
  throw Failure("PERCH_GONE:" + id + " (the perch was removed while polling, e.g. by kiv stop " + id + ")");
}

}  // namespace

int run_poll(Context& context, const PollArgs& args) {
  require_valid_id(args.id, "perch");
  if (args.setup) {
    create_perch(context.store, make_perch_info(args.id, ::getpid(), context.session_id, kStateListener),
                 context.names);
    report("READY:" + args.id);
  }
  // From here on this poller serves this very directory and no other: a perch
  // set up anew under the same id is someone else's.
  const auto perch = PerchDir::open(context.store, args.id);
  if (!perch || !perch->is_ready()) fail_no_perch(args.id);
  remove_stale_temporaries(*perch);
  MessageHandout handout(*perch, context.names);

  // Watch first, scan second: whatever arrives after the watch is in place
  // wakes us, and whatever arrived before it is found by the first scan.
  InboxWatcher watcher(*perch);
  report("POLLING:" + args.id);
  const Mailbox mailbox(*perch);
  std::string buffer;
  for (;;) {
    if (!perch->in_place()) fail_perch_gone(args.id);
    handout.restore_abandoned();
    const auto waiting = mailbox.waiting();
    if (!waiting) fail_perch_gone(args.id);
    // Deferred messages ride along, but only an ordinary one is a reason to
    // hand anything out.
    if (count_ordinary(*waiting) > 0) {
      std::size_t handed_out = 0;
      for (const WaitingMessage& message : *waiting) {
        const SignalHold hold;
        if (!perch->in_place()) fail_perch_gone(args.id);
        if (handout.hand_out(message, STDOUT_FILENO, buffer)) ++handed_out;
      }
      if (handed_out > 0) {
        if (args.once) return 0;
        continue;  // more may have arrived meanwhile
      }
    }
    if (watcher.wait() == InboxWatcher::Wake::perch_gone) fail_perch_gone(args.id);
  }
}

}  // namespace kiv
