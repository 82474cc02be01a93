#pragma once

#include <signal.h>

namespace kiv {

// Holds off the signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP)
// for as long as it lives; one that arrives meanwhile takes effect when the
// hold ends. A poller holds them while it hands out a message, so that a
// stop request never comes between the write of a frame and the bookkeeping
// that says the message went out.
class SignalHold {
 public:
  SignalHold() noexcept {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &saved_);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_{};
};

}  // namespace kiv
