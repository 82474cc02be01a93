#include "text_forms.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdint>

namespace native_kiv::support {

std::string decode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT_OR_FFFD consumes exactly one maximal subpart of an ill-formed
    // sequence, which is the replacement rule the checks rely on. A U+FFFD in
    // the input has the same bytes as the replacement, so both take this branch.
    U8_NEXT_OR_FFFD(data, i, length, c);
    if (c == 0xFFFD) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return text;
}

namespace {

// Characters that would be invisible, ambiguous or unprintable in a message.
bool needs_code_point_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      // A combining mark would otherwise fuse with the quote or letter before it.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  std::array<char, 8> hex;
  auto written = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
  out.append("\\u{").append(hex.data(), written.ptr).push_back('}');
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<std::uint8_t, U8_MAX_LENGTH> bytes;
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes.data(), length, c);
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // An ill-formed sequence, should one slip in, shows as U+FFFD as it would
    // in a decoded stream.
    U8_NEXT_OR_FFFD(data, i, length, c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case ' ': out += ' '; break;  // the one separator that reads plainly
      default:
        if (needs_code_point_escape(c)) {
          append_code_point_escape(out, c);
        } else {
          append_utf8(out, c);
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
