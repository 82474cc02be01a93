/*
 * Removes one named perch, or with --all every directory entry in the store whose name is a valid
 * id, then whatever abandoned removals left behind.
 */
#include "commands.h"
#include "ids.h"
#include "perch_lifecycle.h"
#include "posix_io.h"
#include "report.h"

namespace kiv {

int run_stop(Context& context, const StopArgs& args) {
  if (!args.all) {
    require_valid_id(args.id, "perch");
    remove_perch(context.store, args.id, context.names);
    report("STOPPED:" + args.id);
    return 0;
  }
  // Perches without a ready marker (half made) are removed too.
  for (const std::string& name : list_directory(context.store.kivery()).value_or(std::vector<std::string>{})) {
    // Only entries that remove_perch reports as removed are reported as stopped.
    if (is_valid_id(name) && remove_perch(context.store, name, context.names)) report("STOPPED:" + name);
  }
  remove_abandoned_removals(context.store);
  report("STOPPED:all");
  return 0;
}

}  // namespace kiv
