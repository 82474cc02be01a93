#pragma once

#include <chrono>
#include <string>

namespace kiv {

// RFC 3339 in UTC to the second, e.g. "2026-01-01T00:00:00Z". Strings of this
// one shape sort in time order, which identity resolution relies on.
std::string utc_rfc3339(std::chrono::system_clock::time_point when);

}  // namespace kiv
