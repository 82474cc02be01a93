#include "message_text.h"

#include "unicode_properties.h"
#include "utf8.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace native_kiv::support {

namespace {

constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

}  // namespace

std::string decode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, i);
    if (step.well_formed) {
      text.append(bytes.substr(i, step.length));
    } else {
      text.append(kReplacementCharacterUtf8);
    }
    i += step.length;
  }
  return text;
}

namespace {

// Characters that would be invisible, ambiguous or unprintable in a message,
// and combining marks, which would otherwise fuse with the quote or letter
// before them.
bool needs_code_point_escape(char32_t c) {
  // Printable ASCII, most of what a tool writes, is letters, digits and
  // punctuation: it needs no look-up in the tables.
  if (c > ' ' && c < 0x7F) return false;
  return has_escaped_general_category(c) || is_grapheme_extend(c);
}

void append_code_point_escape(std::string& out, char32_t c) {
  std::array<char, 8> hex;
  auto written = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
  out.append("\\u{").append(hex.data(), written.ptr).push_back('}');
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8_step(text, i);
    const std::string_view bytes = text.substr(i, step.length);
    i += step.length;
    // An ill-formed sequence, should one slip in, shows as U+FFFD as it would
    // in a decoded stream.
    if (!step.well_formed) {
      out += kReplacementCharacterUtf8;
      continue;
    }
    switch (step.code_point) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      case ' ':
        out += ' ';
        break;  // the one separator that reads plainly
      default:
        if (needs_code_point_escape(step.code_point)) {
          append_code_point_escape(out, step.code_point);
        } else {
          out += bytes;
        }
    }
  }
  out += '"';
  return out;
}

std::string status_form(const process::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit status: " + std::to_string(status.code);
}

}  // namespace native_kiv::support
