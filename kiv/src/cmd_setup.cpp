#include <unistd.h>

#include "commands.h"
#include "ids.h"
#include "perch_lifecycle.h"
#include "report.h"

namespace kiv {

int run_setup(Context& context, const SetupArgs& args) {
  require_valid_id(args.id, "perch");
  // setup returns at once, so the process worth recording is its caller, the
  // agent that owns the perch; cleanup-session checks whether it still runs.
  const auto info = make_perch_info(args.id, ::getppid(), context.session_id,
                                    args.worker ? kStateWorking : kStateListener);
  create_perch(context.store, info, context.names);
  report("READY:" + args.id);
  return 0;
}

}  // namespace kiv
