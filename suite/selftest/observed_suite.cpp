// The observed suite's start and end, the same on every platform: a child of
// the process layer, in a process group (a job) of its own, so that whatever
// a failed test leaves ends with the test; on Windows with a console of its
// own, where console events can reach it.

#include "observed_suite.h"

namespace native_kiv::selftest {

namespace {

process::SpawnRequest with_console(process::SpawnRequest request) {
  request.own_console = true;
  return request;
}

}  // namespace

ObservedSuite::ObservedSuite(const process::SpawnRequest& request)
    : child_(process::Child::spawn(with_console(request))) {
  child_.stdin_pipe().reset();
}

process::ExitStatus ObservedSuite::wait() { return child_.wait(); }

std::optional<process::ExitStatus> ObservedSuite::try_wait() { return child_.try_wait(); }

void ObservedSuite::kill_outright() { child_.kill_alone(); }

}  // namespace native_kiv::selftest
