/*
 * Matches a command line against a pattern word by word, each word using up one argument, until
 * the pattern runs out or reaches a final "...".
 */
#include "command_pattern.h"

#include <cstddef>

namespace native_kiv::selftest {

bool fits(std::string_view pattern, std::span<const std::string> args) {
  std::size_t next = 0;
  for (std::string_view rest = pattern; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    // Only a last "..." matches the rest; anywhere else it must equal the argument literally.
    if (word == "..." && rest.empty()) return true;
    if (next == args.size() || (word != "*" && word != args[next])) return false;
    ++next;
  }
  return next == args.size();
}

}  // namespace native_kiv::selftest
