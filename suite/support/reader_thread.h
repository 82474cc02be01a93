#pragma once

#include "process/unique_fd.h"
#include "shared_output_buffer.h"
#include "transcript.h"

#include <memory>
#include <thread>

namespace native_kiv::support {

// Copies a stream into a shared buffer line by line on a thread of its own:
// every line ending becomes a single line feed, and a last line without one
// gets one. Copying stops at the end of the stream, at a failed read or at
// the first line that is not valid UTF-8; nothing after that point is copied.
//
// Every byte it reads also goes to `log`, when given, as read: the bytes of a
// poller's output belong in its transcript whoever reads them.
//
// The thread owns the stream and its own shares of the buffer and the log
// and touches nothing else, so it may outlive whoever started it. Dropping a ReaderThread
// that has not been joined lets the thread run on until its stream ends.
class ReaderThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  ReaderThread(process::UniqueFd stream, std::shared_ptr<SharedOutputBuffer> buffer,
               std::shared_ptr<StreamLog> log = nullptr);

  ReaderThread(ReaderThread&&) noexcept = default;
  ReaderThread& operator=(ReaderThread&&) = delete;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread();

  // Waits until the thread has copied all it will copy.
  void join();

 private:
  std::thread thread_;
};

}  // namespace native_kiv::support
