#include "interrupt_handler.h"

#include "process/child_registry.h"
#include "sandbox_homes.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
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

std::string signal_name(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal_number);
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

InterruptHandler::InterruptHandler(process::ChildRegistry& children, SandboxHomes& homes)
    : children_(children), homes_(homes) {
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
  // Processes first: a tool still running could write into a home again.
  children_.end_all_for_good();
  const std::size_t homes = homes_.remove_all_for_good();
  const std::string notice = "native_kiv: interrupted by " + signal_name(signal_number) +
                             "; ended the tool's processes and removed " + std::to_string(homes) +
                             (homes == 1 ? " sandbox home\n" : " sandbox homes\n");
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, notice.data(), notice.size());
  end_by(signal_number);
}

}  // namespace native_kiv::support
