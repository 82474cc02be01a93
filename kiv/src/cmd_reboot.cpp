#include <unistd.h>

#include "commands.h"
#include "failure.h"
#include "identity.h"
#include "perch_records.h"
#include "report.h"

namespace kiv {

// Binds the own perch to a restarted agent: a fresh record (start time, the
// caller's pid, its session if it has one) while the messages stay. A worker
// stays a worker; any other perch becomes a listener again.
int run_reboot(Context& context, const OwnIdArgs& args) {
  const std::string own = resolve_own_id(context.store, args.own_id, context.session_id, "kiv reboot <your id>");
  if (!context.store.has_perch(own)) fail_no_perch(own);
  const auto old = read_perch_info(context.store, own);
  std::string session = context.session_id.empty() && old ? old->session_id : context.session_id;
  const auto info = make_perch_info(own, ::getppid(), std::move(session),
                                    old && old->is_worker() ? kStateWorking : kStateListener);
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  write_perch_info(*perch, info, context.names);
  report("REBOOTED:" + own);
  return 0;
}

}  // namespace kiv
