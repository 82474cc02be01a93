#include "relay.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace native_kiv::selftest {

namespace {

struct Source {
  process::UniqueFd& pipe;
  StreamSink& sink;
};

// Moves what one readable pipe holds into its sink; at the end of the stream
// (or on a read error, after which nothing more would come) closes the pipe.
void move_available(Source& source) {
  std::array<char, 65536> chunk;
  const ssize_t n = ::read(source.pipe.get(), chunk.data(), chunk.size());
  if (n > 0) {
    source.sink.take({chunk.data(), static_cast<std::size_t>(n)});
    return;
  }
  if (n < 0 && errno == EINTR) return;
  source.pipe.reset();
  source.sink.finish();
}

}  // namespace

process::ExitStatus relay(process::Child& child, StreamSink& out, StreamSink& err) {
  std::array<Source, 2> sources{Source{child.stdout_pipe(), out}, Source{child.stderr_pipe(), err}};
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<Source*, 2> watched{};
    nfds_t count = 0;
    for (Source& source : sources) {
      if (!source.pipe) continue;
      watched[count] = &source;
      fds[count++] = pollfd{source.pipe.get(), POLLIN, 0};
    }
    if (count == 0) break;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) move_available(*watched[i]);
    }
  }
  return child.wait();
}

}  // namespace native_kiv::selftest
