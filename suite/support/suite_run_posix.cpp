// The POSIX half of a suite run: interrupts taken as signals by a thread of
// their own.
#include "suite_run.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace native_kiv::support {

namespace {

sigset_t interrupting_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// The name of one of interrupting_signals(); POSIX has no call that names a
// signal.
std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

[[noreturn]] void end_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  // That signal alone: another one pending (the wake-up a normal end sends
  // this thread, say) would otherwise be delivered first and end us instead.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  // Only reached if the signal could not end us.
  ::_exit(128 + signal_number);
}

}  // namespace

InterruptHandler::InterruptHandler(process::ChildRegistry& children, RunHomes& homes, RunningCases& cases,
                                   ProgramOutput& output)
    : children_(children), homes_(homes), cases_(cases), output_(output) {
  const sigset_t signals = interrupting_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { run(); });
}

InterruptHandler::~InterruptHandler() {
  stopping_ = true;
  // One of the signals it waits for, sent to it alone, wakes it to stop. If
  // it is already ending the program for a signal it took, the join waits
  // for that end, and the wake-up stays blocked.
  ::pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
}

void InterruptHandler::run() {
  const sigset_t signals = interrupting_signals();
  int signal_number = 0;
  for (;;) {
    if (::sigwait(&signals, &signal_number) != 0) continue;
    if (stopping_) return;
    break;
  }
  clear_up(signal_name(signal_number));
  end_by(signal_number);
}

}  // namespace native_kiv::support
