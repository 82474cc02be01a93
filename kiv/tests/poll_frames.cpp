/*
 * Parses poll output into frames: a reply-to line naming the sender, a byte-count line, that many
 * body bytes and a closing line feed. Parsing stops at the first incomplete frame, so output still
 * being written yields only its whole frames, while malformed text throws.
 */
#include "poll_frames.h"

#include <charconv>
#include <stdexcept>

#include "diagnostics.h"
#include "formats.h"

namespace kiv::test_support {
namespace {

// The value of a "<prefix><value>\n" line at `at`; false while incomplete.
bool read_line(std::string_view output, std::size_t& at, std::string_view prefix, std::string_view& value) {
  const std::size_t end = output.find('\n', at);
  // No line feed yet means the line is still being written, not an error.
  if (end == std::string_view::npos) return false;
  const std::string_view line = output.substr(at, end - at);
  if (!line.starts_with(prefix)) throw std::runtime_error("not a frame line: " + std::string(line));
  value = line.substr(prefix.size());
  at = end + 1;
  return true;
}

// The complete frames at the start of `output`, and how many bytes they take.
std::vector<Frame> parse_whole_frames(std::string_view output, std::size_t& at) {
  std::vector<Frame> frames;
  at = 0;
  while (at < output.size()) {
    std::size_t cursor = at;
    std::string_view sender, count_text;
    if (!read_line(output, cursor, kReplyToPrefix, sender)) break;
    if (!read_line(output, cursor, kBodyBytesPrefix, count_text)) break;
    std::size_t count = 0;
    const auto parsed = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (parsed.ec != std::errc() || parsed.ptr != count_text.data() + count_text.size()) {
      throw std::runtime_error("bad byte count: " + std::string(count_text));
    }
    // The body and its closing line feed must both be present: a count of 5 needs 6 bytes after
    // cursor, else wait for more output.
    if (output.size() - cursor < count + 1) break;
    if (output[cursor + count] != '\n') throw std::runtime_error("frame without its closing line feed");
    frames.push_back({std::string(sender), std::string(output.substr(cursor, count))});
    // at moves only past whole frames, so a break leaves it at the end of the last complete one.
    at = cursor + count + 1;
  }
  return frames;
}

}  // namespace

void PrintTo(const Frame& frame, std::ostream* out) {
  // Failure messages show at most 40 body bytes, with ... marking a cut.
  constexpr std::size_t kShown = 40;
  *out << "{from " << frame.sender << ", " << frame.body.size() << " bytes: \""
       << escape_for_terminal(std::string_view(frame.body).substr(0, kShown))
       << (frame.body.size() > kShown ? "\"...}" : "\"}");
}

std::vector<Frame> parse_frames(std::string_view output) {
  std::size_t ignored = 0;
  return parse_whole_frames(output, ignored);
}

std::size_t whole_frame_bytes(std::string_view output) {
  std::size_t bytes = 0;
  parse_whole_frames(output, bytes);
  return bytes;
}

}  // namespace kiv::test_support
