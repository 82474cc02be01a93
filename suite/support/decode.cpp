#include "decode.h"

#include <unicode/utf8.h>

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

}  // namespace native_kiv::support
