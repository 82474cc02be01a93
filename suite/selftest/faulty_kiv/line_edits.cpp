/*
 * Line edits of the LineEdit kind: each takes one line of the real tool's output, with its line
 * feed when it has one, and returns what replaces it, an empty string dropping it. The body edits
 * look for the known bodies in turn and keep only the first found, as a bare line; the rest keep a
 * line whole or wrap its text.
 */
#include "line_edits.h"

#include <array>
#include <optional>

namespace native_kiv::selftest {

namespace {

constexpr std::string_view kDeferredBody = "DEFERRED_NOTICE";
constexpr std::string_view kRealBody = "REAL_MESSAGE";
// Order matters: a line holding two bodies yields the one listed first.
constexpr std::array<std::string_view, 4> kBodies{kDeferredBody, kRealBody, "hello via tcp", "spooled message"};

std::optional<std::string_view> body_in(std::string_view line) {
  for (std::string_view body : kBodies) {
    if (line.find(body) != std::string_view::npos) return body;
  }
  return std::nullopt;
}

std::string body_line_unless(std::string_view line, std::string_view left_out) {
  const std::optional<std::string_view> body = body_in(line);
  // body_lines passes an empty left_out, which no body equals, so every body found is kept.
  if (!body || *body == left_out) return {};
  return std::string(*body) + '\n';
}

std::string_view without_line_feed(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

std::string body_lines(std::string_view line) { return body_line_unless(line, {}); }

std::string body_lines_without_deferred(std::string_view line) { return body_line_unless(line, kDeferredBody); }

std::string body_lines_without_real(std::string_view line) { return body_line_unless(line, kRealBody); }

std::string body_lines_decorated(std::string_view line) {
  const std::optional<std::string_view> body = body_in(line);
  if (!body) return {};
  return "\t" + std::string(*body) + " \x1b[1mcafe\xcc\x81\x1b[0m \xee\x80\x80\r\n";
}

std::string reply_marker_lines(std::string_view line) {
  return line.starts_with("__REPLY_TO__:") ? std::string(line) : std::string();
}

std::string with_invalid_utf8_around(std::string_view line) {
  const std::string_view text = without_line_feed(line);
  // The ending is the line feed, or empty for a last line without one, so a line "ab\n" keeps "ab"
  // and "\n" apart.
  const std::string_view ending = line.substr(text.size());
  // A lone continuation byte before, a truncated two-byte sequence after.
  return "\x80" + std::string(text) + "\xc3" + std::string(ending);
}

}  // namespace native_kiv::selftest
