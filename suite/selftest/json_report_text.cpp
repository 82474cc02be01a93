#include "json_report_text.h"

#include <cstddef>
#include <stdexcept>

namespace native_kiv::selftest {

std::string bytes_of(std::string_view parsed) {
  std::string bytes;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto lead = static_cast<unsigned char>(parsed[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    if ((lead != 0xc2 && lead != 0xc3) || i + 1 == parsed.size()) {
      throw std::runtime_error("a GoogleTest report holds a character it does not write");
    }
    const auto trail = static_cast<unsigned char>(parsed[++i]);
    bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3f)));
  }
  return bytes;
}

}  // namespace native_kiv::selftest
