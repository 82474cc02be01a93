#pragma once

// The bundled tool runs inside faulty_kiv's process and uses that process's
// standard streams, as it would in a process of its own: its code knows no
// others. For the length of one run, LentStreams puts a pipe in place of our
// standard output and of our standard error, each read by a relay thread
// that hands its bytes on as they arrive, and, for a run that is to read no
// input, an empty pipe in place of our standard input. Meanwhile our real
// output streams are kept aside (RealStreams), for the relays to write to.

#include "faulty_kiv/own_process.h"
#include "process/process.h"
#include "process/stream_drain.h"
#include "process/unique_handle.h"

#include <optional>
#include <string_view>

namespace native_kiv::selftest {

// Copies of our standard output and standard error as they are when made,
// whatever becomes of the standard streams afterwards.
class RealStreams {
 public:
  RealStreams();

  process::NativeHandle of(OwnStream stream) const noexcept {
    return stream == OwnStream::out ? out_.get() : err_.get();
  }

 private:
  process::UniqueHandle out_;
  process::UniqueHandle err_;
};

class LentStreams {
 public:
  // Lends the streams, and starts a relay of what is written to our standard
  // output (into `out`) and to our standard error (into `err`). `real` and
  // the sinks must outlive this. Throws std::system_error when a pipe or a
  // thread cannot be made.
  LentStreams(const RealStreams& real, bool empty_input, process::OutputSink& out, process::OutputSink& err);
  LentStreams(const LentStreams&) = delete;
  LentStreams& operator=(const LentStreams&) = delete;
  ~LentStreams();

  // Hands the run's last bytes that the C and C++ libraries still hold to
  // the relays, puts our real streams back, which ends the pipes (nothing
  // else holds them), and returns once the relays have handed on everything.
  void give_back();

 private:
  const RealStreams& real_;
  // Our standard input while an empty one is lent in its place.
  process::UniqueHandle own_input_;
  bool lent_ = false;
  std::optional<process::StreamDrain> out_relay_;
  std::optional<process::StreamDrain> err_relay_;
};

}  // namespace native_kiv::selftest
