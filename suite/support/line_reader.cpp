#include "line_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace native_kiv::support {

std::optional<std::string> LineReader::next_line() {
  // Only the bytes that arrived since the last look can hold the line feed.
  std::size_t searched = 0;
  for (;;) {
    if (std::size_t end = pending_.find('\n', searched); end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    searched = pending_.size();
    switch (fill()) {
      case Fill::more:
        continue;
      case Fill::ended:
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, {});
      case Fill::failed:
        pending_.clear();
        return std::nullopt;
    }
  }
}

LineReader::Fill LineReader::fill() {
  if (!stream_.valid()) return Fill::ended;
  std::array<char, 8192> chunk;
  for (;;) {
    ssize_t n = ::read(stream_.get(), chunk.data(), chunk.size());
    if (n > 0) {
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      return Fill::more;
    }
    if (n < 0 && errno == EINTR) continue;
    // Closed at once: the writer should meet a closed pipe rather than a full one.
    stream_.reset();
    return n == 0 ? Fill::ended : Fill::failed;
  }
}

}  // namespace native_kiv::support
