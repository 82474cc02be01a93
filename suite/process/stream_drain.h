#pragma once

#include "process.h"
#include "unique_handle.h"

#ifdef _WIN32
#include "io_thread_windows.h"
#endif

#include <string_view>
#include <system_error>
#include <thread>

namespace native_kiv::process {

// Reads a pipe on a thread of its own, handing each chunk to `sink` as it
// arrives, so that a child writing to it is never blocked by a full pipe
// while nobody else is reading. Reading ends at the end of the stream, at a
// read error, or when stopped; the pipe is closed then. The sink is called
// on the drain's thread only, and is told the end of the stream (not a stop)
// as a Pump tells it; it must outlive the drain.
class StreamDrain {
 public:
  // Throws std::system_error when the thread cannot be started.
  StreamDrain(UniqueHandle stream, OutputSink& sink);
  // Stops reading, if it has not ended.
  ~StreamDrain();
  StreamDrain(const StreamDrain&) = delete;
  StreamDrain& operator=(const StreamDrain&) = delete;

  // Waits for the end of the stream; the read error that ended it, if any.
  std::error_code finish();
  // Stops reading now, whatever is still to come, and closes the pipe.
  void stop() noexcept;

 private:
  void run();

  UniqueHandle stream_;
  OutputSink& sink_;
#ifndef _WIN32
  // Written to by stop(): wakes the thread from its wait for the stream.
  // Windows cancels the thread's read instead.
  UniqueHandle wake_read_;
  UniqueHandle wake_write_;
#endif
  std::error_code error_;
#ifdef _WIN32
  IoThread thread_;
#else
  std::thread thread_;
#endif
};

}  // namespace native_kiv::process
