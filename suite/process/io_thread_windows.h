#pragma once

// Windows only. Anonymous pipes there cannot be polled or read without
// blocking, so each pipe is served by a thread of its own that blocks in
// ReadFile or WriteFile; this is that thread, which another thread can stop
// at any time.

#include "unique_handle.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace native_kiv::process {

class IoThread {
 public:
  IoThread() = default;
  // Stops the thread, if it runs.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Runs `body` on a thread of its own. The body asks `stopping()` before
  // each blocking call and returns once it holds; a call it is blocked in
  // when stop() is called fails with ERROR_OPERATION_ABORTED. Throws
  // std::system_error when the thread cannot be started.
  void start(std::function<void()> body);
  bool stopping() const noexcept { return stopping_.load(); }
  // Waits for the body to return.
  void join();
  // Cancels whatever the body is blocked in, until it has returned.
  void stop() noexcept;

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  // The thread itself, for CancelSynchronousIo; set by the thread once it runs.
  UniqueHandle self_;
  std::thread thread_;
};

}  // namespace native_kiv::process
