#pragma once

#include "process.h"

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace native_kiv::process {

// A Pump over a child's output run on a thread of its own, from its start
// until both streams have ended or it is stopped: for a child the caller
// does not wait for at once (a poller), or watches while it runs. Meanwhile
// the caller's thread may wait for the child, end it or reap it, but leaves
// its pipes alone. The child shares our standard input or has none of ours
// to feed. The sinks are called on the pump's thread only; they and the
// child must outlive it.
class BackgroundPump {
 public:
  // `held_open`, when given, is called on the pump's thread at the moment
  // the child is seen to exit while its output stays open (see
  // Captured::held_open_after_exit). Throws std::system_error when the
  // thread cannot be started.
  BackgroundPump(Child& child, OutputSink& out, OutputSink& err, std::function<void()> held_open = {});
  BackgroundPump(const BackgroundPump&) = delete;
  BackgroundPump& operator=(const BackgroundPump&) = delete;
  // Stops it, if it has not ended.
  ~BackgroundPump();

  // Waits for the end of both output streams.
  void finish();
  // Ends the reading now; what the child writes later stays in its pipes.
  void stop() noexcept;

  // Once it has ended: whether the child was seen to exit while its output
  // stayed open, and the failure that kept the pump from going on, if any.
  bool held_open_after_exit() const noexcept { return pump_.held_open_after_exit(); }
  const std::optional<std::system_error>& failure() const noexcept { return failure_; }

 private:
  // The thread's whole work.
  void run(const std::function<void()>& held_open) noexcept;

  Pump pump_;
  // Written by the pump's thread only, and read once it has ended.
  std::optional<std::system_error> failure_;
  std::thread thread_;
};

}  // namespace native_kiv::process
