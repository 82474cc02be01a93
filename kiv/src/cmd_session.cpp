#include <signal.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "perch_lifecycle.h"
#include "perch_records.h"
#include "report.h"
#include "standard_output.h"

namespace kiv {
namespace {

// Signal 0 probes for the process without touching it. A pid that cannot be a
// process (0 would address our own process group) counts as gone.
bool process_is_running(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// The perches an agent may take up again: every normal perch that has not
// signed off, those of the caller's session first, then the most recently
// started first. Workers belong to the agent that started them and are never
// offered.
int run_session_resume(Context& context) {
  std::vector<PerchRecord> records = read_perch_records(context.store);
  std::erase_if(records, [](const PerchRecord& record) {
    return record.info.is_worker() || record.info.state == kStateSignedOff;
  });
  const auto in_session = [&context](const PerchRecord& record) {
    return !context.session_id.empty() && record.info.session_id == context.session_id;
  };
  std::stable_sort(records.begin(), records.end(), [&in_session](const PerchRecord& a, const PerchRecord& b) {
    if (in_session(a) != in_session(b)) return in_session(a);
    return a.info.started > b.info.started;
  });
  if (records.empty()) report("No kivs to resume.");
  for (const PerchRecord& record : records) std::cout << record.id << '\n';
  flush_standard_output();
  return 0;
}

// Tidies the store at the end of a session: deletes what interrupted writers
// and removals left behind, and removes the perches of the caller's session
// whose recorded process has ended.
int run_cleanup_session(Context& context) {
  remove_abandoned_removals(context.store);
  for (const std::string& id : context.store.perch_ids()) {
    try {
      if (const auto perch = PerchDir::open(context.store, id)) remove_stale_temporaries(*perch);
    } catch (const Failure& problem) {
      warn(problem.what());  // one broken perch must not keep the others untidy
    }
  }
  int removed = 0;
  if (!context.session_id.empty()) {
    for (const PerchRecord& record : read_perch_records(context.store)) {
      if (record.info.session_id != context.session_id || process_is_running(record.info.pid)) continue;
      if (remove_perch(context.store, record.id, context.names)) {
        report("STOPPED:" + record.id);
        ++removed;
      }
    }
  }
  report("CLEANED:" + std::to_string(removed));
  return 0;
}

}  // namespace kiv
