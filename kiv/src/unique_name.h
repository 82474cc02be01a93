#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kiv {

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
  pid_t pid_;
  std::uint64_t salt_;
  std::uint64_t counter_ = 0;
};

// The tag of a name made by NameGenerator, or an empty view when the name has
// another shape (a foreign file).
std::string_view tag_of_name(std::string_view name);

}  // namespace kiv
