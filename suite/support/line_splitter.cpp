#include "line_splitter.h"

#include "utf8.h"

#include <utility>

namespace native_kiv::support {

namespace {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

// The line without its line feed and, only where a line feed was removed, one
// carriage return before it: a lone carriage return at the very end is data.
std::string_view without_line_ending(std::string_view line) {
  if (!line.ends_with('\n')) return line;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void LineSplitter::take(std::string_view bytes) {
  if (stopped_) return;
  // Only the bytes that arrived now can hold the line feed.
  std::size_t searched = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; !stopped_ && (end = pending_.find('\n', searched)) != std::string::npos; searched = start) {
    put(std::string_view(pending_).substr(start, end + 1 - start));
    start = end + 1;
  }
  if (stopped_) {
    pending_.clear();
    return;
  }
  pending_.erase(0, start);
}

void LineSplitter::end(std::error_code error) {
  if (!error && !pending_.empty()) put(std::exchange(pending_, {}));
}

void LineSplitter::put(std::string_view line) {
  if (stopped_) return;
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    return;
  }
  lines_->append_line(without_line_ending(line));
}

}  // namespace native_kiv::support
