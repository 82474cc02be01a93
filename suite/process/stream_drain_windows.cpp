#include "stream_drain.h"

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
    DWORD n = 0;
    if (ReadFile(stream_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
      sink_(std::string_view(chunk.data(), n));
      continue;
    }
    const DWORD error = GetLastError();
    // The writer's end closed: the end of the stream. Aborted: stopped.
    if (error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED) {
      error_ = std::error_code(static_cast<int>(error), std::system_category());
    }
    break;
  }
  // Closed here, at once: a writer should meet a closed pipe, not a full one.
  stream_.reset();
}

}  // namespace native_kiv::process
