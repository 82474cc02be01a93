#include "stream_drain.h"

#include "read_some.h"

#include <windows.h>

#include <array>

namespace native_kiv::process {

StreamDrain::StreamDrain(UniqueHandle stream, OutputSink& sink) : stream_(std::move(stream)), sink_(sink) {
  thread_.start([this] { run(); });
}

StreamDrain::~StreamDrain() { stop(); }

std::error_code StreamDrain::finish() {
  thread_.join();
  return error_;
}

void StreamDrain::stop() noexcept { thread_.stop(); }

void StreamDrain::run() {
  std::array<char, 65536> chunk;
  bool stopped = thread_.stopping();
  while (!stopped) {
    const ReadStep step = read_some(stream_.get(), chunk);
    if (step.size > 0) {
      sink_.take(std::string_view(chunk.data(), step.size));
      stopped = thread_.stopping();
      continue;
    }
    // Aborted: stopped, which is no failure of the stream.
    if (step.error.value() == ERROR_OPERATION_ABORTED) {
      stopped = true;
    } else {
      error_ = step.error;
    }
    break;
  }
  // Closed here, at once: a writer should meet a closed pipe, not a full one.
  stream_.reset();
  if (!stopped) sink_.end(error_);
}

}  // namespace native_kiv::process
