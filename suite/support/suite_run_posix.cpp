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

// What the handler's thread is woken by to stop: a signal that interrupts
// nothing, and whose default is to be ignored, so that taking it from
// whoever sends it changes nothing. Were it one of the interrupting
// signals, a real one coming as the handler stops would be taken for it.
constexpr int kWakeUp = SIGURG;

// The signals the handler's thread waits for: the interrupting ones and its wake-up.
sigset_t awaited_signals() {
  sigset_t signals = interrupting_signals();
  sigaddset(&signals, kWakeUp);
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
  const sigset_t signals = awaited_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { run(); });
}

InterruptHandler::~InterruptHandler() {
  stopping_ = true;
  // The wake-up, sent to it alone. If it is already ending the program for
  // a signal it took, the join waits for that end.
  ::pthread_kill(thread_.native_handle(), kWakeUp);
  thread_.join();
}

void InterruptHandler::run() {
  const sigset_t signals = awaited_signals();
  int signal_number = 0;
  for (;;) {
    if (::sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != kWakeUp) break;
    if (stopping_) return;
  }
  // Taken even while stopping: the children and homes are still there to
  // clear up, and the program must end by the signal all the same.
  clear_up(signal_name(signal_number));
  end_by(signal_number);
}

LateInterrupts::~LateInterrupts() {
  // A pending one is delivered before the call returns, and ends us.
  const sigset_t signals = interrupting_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void stop_for_a_debugger() noexcept { (void)::raise(SIGTRAP); }

}  // namespace native_kiv::support
