/*
 * A thread polls the pipe beside a wake pipe made before it starts; stop() writes a byte there and
 * joins, while finish() only joins. Each chunk read goes to the sink; on leaving, run() closes the
 * pipe and tells the sink the end unless it was woken.
 */
#include "stream_drain.h"

#include "process.h"
#include "read_some.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace native_kiv::process {

StreamDrain::StreamDrain(UniqueHandle stream, OutputSink& sink) : stream_(std::move(stream)), sink_(sink) {
  Pipe wake = make_pipe();
  wake_read_ = std::move(wake.read);
  wake_write_ = std::move(wake.write);
  thread_ = std::thread([this] { run(); });
}

StreamDrain::~StreamDrain() { stop(); }

std::error_code StreamDrain::finish() {
  if (thread_.joinable()) thread_.join();
  return error_;
}

void StreamDrain::stop() noexcept {
  if (!thread_.joinable()) return;
  const char wake = 0;
  [[maybe_unused]] const ssize_t written = ::write(wake_write_.get(), &wake, 1);
  thread_.join();
}

void StreamDrain::run() {
  std::array<char, 65536> chunk;
  bool stopped = false;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{stream_.get(), POLLIN, 0}, pollfd{wake_read_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error_ = std::error_code(errno, std::generic_category());
      break;
    }
    // Checked before the stream, so a stop wins even when bytes are also waiting, and those bytes
    // are never read.
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    const ReadStep step = read_some(stream_.get(), chunk);
    if (step.size > 0) {
      sink_.take(std::string_view(chunk.data(), step.size));
      continue;
    }
    // Zero bytes with no error is the end: error_ stays empty, and finish() returns no error.
    error_ = step.error;
    break;
  }
  // Closed here, at once: a writer should meet a closed pipe, not a full one.
  stream_.reset();
  if (!stopped) sink_.end(error_);
}

}  // namespace native_kiv::process
