#include "io_thread_windows.h"

#include <windows.h>

#include <chrono>

namespace native_kiv::process {

IoThread::~IoThread() { stop(); }

void IoThread::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    HANDLE self = nullptr;
    // Without a handle of its own the thread cannot be cancelled, but its
    // body still returns at the end of its stream.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    {
      std::lock_guard lock(mutex_);
      self_.reset(self);
    }
    body();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
  });
}

void IoThread::join() {
  if (thread_.joinable()) thread_.join();
}

void IoThread::stop() noexcept {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  {
    std::unique_lock lock(mutex_);
    // The body may be just about to block, after it last asked stopping():
    // then the cancellation finds nothing to cancel, and is tried again.
    while (!finished_) {
      if (self_) CancelSynchronousIo(self_.get());
      finished_changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  thread_.join();
}

}  // namespace native_kiv::process
