#pragma once

// The strings the store is keyed and ordered by: perch ids, which name
// directories and files, the unique names of the files writers create, and
// the time stamps records and messages carry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Ids name directories and files in the store, so they are kept to a set that
// is safe as a single path component everywhere: 1 to 64 ASCII letters,
// digits, '.', '_' or '-', not starting with '.' or '-'.
inline constexpr std::size_t kMaxIdBytes = 64;

bool is_valid_id(std::string_view id);

// Throws a Failure naming the id's role ("receiver", "sender", ...) when the
// id is outside the safe set.
void require_valid_id(std::string_view id, std::string_view role);

// Makes names that no other writer, in this process or any other, will make:
//   <ns since epoch, 19 digits>.<pid>.<counter>.<16 hex random>.<tag>
// The fixed-width clock comes first so that names sort oldest first; pid and
// counter separate writers and writes; the random part covers pid reuse and
// clocks that step back. The tag (a message's sender) ends the name.
class NameGenerator {
 public:
  NameGenerator();
  std::string next(std::string_view tag);

 private:
  long long pid_;
  std::uint64_t salt_;
  std::uint64_t counter_ = 0;
  // The time given to the last name, in nanoseconds.
  long long last_time_ = 0;
};

// The tag of a name made by NameGenerator, or an empty view when the name has
// another shape (a foreign file).
std::string_view tag_of_name(std::string_view name);

// Whether `name` is exactly of the shape NameGenerator gives names tagged
// `tag`, every field checked: what a sweep may take for a file of ours.
bool is_generated_name(std::string_view name, std::string_view tag);

// RFC 3339 in UTC to the second, e.g. "2026-01-01T00:00:00Z". Strings of this
// one shape sort in time order, which identity resolution relies on.
std::string utc_rfc3339(std::chrono::system_clock::time_point when);

}  // namespace kiv
