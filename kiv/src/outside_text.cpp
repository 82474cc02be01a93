#include "outside_text.h"

#include <cstdint>
#include <cstdio>

namespace kiv {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and the
// code point it encodes; length 0 when the sequence is ill-formed.
struct Sequence {
  std::size_t length;
  std::uint32_t code_point;
};

// The shapes of a UTF-8 lead byte: its marker bits, the payload bits it
// carries, the sequence length, and the smallest code point that needs it
// (anything smaller is an overlong form).
struct LeadShape {
  unsigned char mask;
  unsigned char marker;
  std::size_t length;
  std::uint32_t smallest;
};
constexpr LeadShape kLeadShapes[] = {
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};

Sequence decode_one(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  for (const LeadShape& shape : kLeadShapes) {
    if ((lead & shape.mask) != shape.marker) continue;
    if (text.size() < shape.length) return {0, 0};
    std::uint32_t code_point = lead & static_cast<unsigned char>(~shape.mask);
    for (std::size_t i = 1; i < shape.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return {0, 0};
      code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < shape.smallest || surrogate || code_point > 0x10FFFF) return {0, 0};
    return {shape.length, code_point};
  }
  return {0, 0};
}

bool is_control(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
    out.append(escaped);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    if (sequence.length == 0) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

bool has_control_characters(std::string_view text) {
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    if (sequence.length == 0) return false;
    if (is_control(sequence.code_point)) return true;
    text.remove_prefix(sequence.length);
  }
  return false;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
    if (sequence.length == 0 || is_control(sequence.code_point)) {
      append_escaped(out, text.substr(0, length));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace kiv
