// The POSIX half of the observed suite: signals.

#include "observed_suite.h"

#include <signal.h>

namespace native_kiv::selftest {

namespace {

// Maps each interruption to its signal; interrupt sends it and ended_by checks for it, so what is
// sent and what is expected cannot drift apart.
int signal_of(Interruption how) {
  switch (how) {
    case Interruption::user:
      return SIGINT;
    case Interruption::cancellation:
      return SIGTERM;
    case Interruption::hang_up:
      return SIGHUP;
  }
  return SIGKILL;
}

}  // namespace

bool ObservedSuite::interrupt(Interruption how) {
  // Every interruption has a signal here, so this always reports success, unlike Windows, where
  // hang_up cannot be sent.
  child_.send_signal(signal_of(how));
  return true;
}

std::string_view name_of(Interruption how) {
  switch (how) {
    case Interruption::user:
      return "SIGINT";
    case Interruption::cancellation:
      return "SIGTERM";
    case Interruption::hang_up:
      return "SIGHUP";
  }
  return {};
}

// The suite counts as ended by `how` only when the signal that ended it is the very one interrupt
// sends.
bool ended_by(const process::ExitStatus& status, Interruption how) { return status.signal == signal_of(how); }

bool killed_outright(const process::ExitStatus& status) { return status.signal == SIGKILL; }

}  // namespace native_kiv::selftest
