#pragma once

// Ends an interrupted run cleanly. SIGINT (Ctrl-C), SIGTERM (what CI sends on
// cancel) and SIGHUP are blocked in every thread and taken by one thread of
// their own, so the clean-up runs as ordinary code rather than in a signal
// handler: it ends every tool process the program started, removes every
// sandbox home, and then the program ends by the same signal, so that whoever
// started it sees the status that signal conventionally gives.

#include <pthread.h>

#include <atomic>
#include <thread>

namespace native_kiv::process {
class ChildRegistry;
}

namespace native_kiv::support {

class SandboxHomes;

class InterruptHandler {
 public:
  // Must be made before the program starts any other thread, which would
  // otherwise take the signals itself.
  InterruptHandler(process::ChildRegistry& children, SandboxHomes& homes);
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  void run();

  process::ChildRegistry& children_;
  SandboxHomes& homes_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace native_kiv::support
