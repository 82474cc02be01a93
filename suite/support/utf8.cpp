#include "utf8.h"

#include <cstdint>
#include <optional>

namespace native_kiv::support {

namespace {

// What a lead byte promises: the sequence's length and the range its second
// byte must fall in. The range is narrower after E0, ED, F0 and F4, so that
// overlong forms, surrogates and code points past U+10FFFF are caught at the
// second byte, which makes that byte the end of the maximal subpart.
struct LeadByte {
  std::size_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

std::optional<LeadByte> lead_byte(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return LeadByte{2, 0x80, 0xBF};
  if (byte == 0xE0) return LeadByte{3, 0xA0, 0xBF};
  if (byte == 0xED) return LeadByte{3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return LeadByte{3, 0x80, 0xBF};
  if (byte == 0xF0) return LeadByte{4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return LeadByte{4, 0x80, 0xBF};
  if (byte == 0xF4) return LeadByte{4, 0x80, 0x8F};
  // Continuation bytes, C0 and C1 (only ever overlong) and F5 to FF.
  return std::nullopt;
}

}  // namespace

Utf8Step next_utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t first = byte_at(at);
  if (first < 0x80) return {first, 1, true};
  const std::optional<LeadByte> lead = lead_byte(first);
  if (!lead) return {kReplacementCharacter, 1, false};
  // The lead byte's payload: the bits below its length marker.
  char32_t code_point = first & (0x7Fu >> lead->length);
  for (std::size_t length = 1; length < lead->length; ++length) {
    if (at + length == bytes.size()) return {kReplacementCharacter, length, false};
    const std::uint8_t byte = byte_at(at + length);
    const std::uint8_t min = length == 1 ? lead->second_min : 0x80;
    const std::uint8_t max = length == 1 ? lead->second_max : 0xBF;
    if (byte < min || byte > max) return {kReplacementCharacter, length, false};
    code_point = code_point << 6 | (byte & 0x3Fu);
  }
  return {code_point, lead->length, true};
}

}  // namespace native_kiv::support
