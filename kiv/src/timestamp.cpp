/*
 * Turns a system-clock time into fixed-shape UTC text via gmtime_r and strftime.
 */
#include "timestamp.h"

#include <ctime>

namespace kiv {

std::string utc_rfc3339(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // strftime returns the count it wrote, 20 here, which becomes the string's length.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace kiv
