#include "stream_drain.h"

#include "read_some.h"

#include <windows.h>

#include <array>

namespace native_kiv::process {

StreamDrain::StreamDrain(UniqueHandle stream, Sink sink) : stream_(std::move(stream)), sink_(std::move(sink)) {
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
  while (!thread_.stopping()) {
    const ReadStep step = read_some(stream_.get(), chunk);
    if (step.size > 0) {
      sink_(std::string_view(chunk.data(), step.size));
      continue;
    }
    // Aborted: stopped, which is no failure of the stream.
    if (step.error.value() != ERROR_OPERATION_ABORTED) error_ = step.error;
    break;
  }
  // Closed here, at once: a writer should meet a closed pipe, not a full one.
  stream_.reset();
}

}  // namespace native_kiv::process
