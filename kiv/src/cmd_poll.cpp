#include <unistd.h>

#include <algorithm>

#include "commands.h"
#include "failure.h"
#include "ids.h"
#include "inbox_watcher.h"
#include "mailbox.h"
#include "perch_lifecycle.h"
#include "poll_output.h"
#include "posix_io.h"
#include "report.h"

namespace kiv {
namespace {

[[noreturn]] void fail_perch_gone(const std::string& id) {
  throw Failure("PERCH_GONE:" + id + " (the perch was removed while polling, e.g. by kiv stop " + id + ")");
}

bool any_wakes(const std::vector<WaitingMessage>& waiting) {
  return std::any_of(waiting.begin(), waiting.end(), [](const WaitingMessage& message) { return !message.deferred; });
}

}  // namespace

int run_poll(Context& context, const PollArgs& args) {
  require_valid_id(args.id, "perch");
  const PerchPaths perch = context.store.perch(args.id);
  if (args.setup) {
    create_perch(context.store, make_perch_info(args.id, ::getpid(), context.session_id, kStateListener),
                 context.names);
    report("READY:" + args.id);
  } else if (!context.store.has_perch(args.id)) {
    fail_no_perch(args.id);
  }
  make_private_dir(perch.last);
  remove_stale_temporaries(perch);

  // Watch first, scan second: whatever arrives after the watch is in place
  // wakes us, and whatever arrived before it is found by the first scan.
  InboxWatcher watcher(perch.inbox);
  report("POLLING:" + args.id);
  const Mailbox mailbox(perch);
  std::string buffer;
  for (;;) {
    const auto waiting = mailbox.waiting();
    if (!waiting) fail_perch_gone(args.id);
    // Deferred messages ride along, but only an ordinary one is a reason to
    // hand anything out.
    if (any_wakes(*waiting)) {
      std::size_t handed_out = 0;
      for (const WaitingMessage& message : *waiting) {
        if (const auto claimed = mailbox.claim(message, buffer)) {
          write_frame(STDOUT_FILENO, claimed->sender, claimed->body);
          ++handed_out;
        }
      }
      if (handed_out > 0) {
        if (args.once) return 0;
        continue;  // more may have arrived meanwhile
      }
    }
    if (watcher.wait() == InboxWatcher::Wake::inbox_gone) fail_perch_gone(args.id);
  }
}

}  // namespace kiv
