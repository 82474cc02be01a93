#include "report.h"

#include <iostream>
#include <string>

namespace kiv {
namespace {

// One write per line keeps lines whole when several processes share stderr.
void write_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::cerr << line;
}

}  // namespace

void report(std::string_view line) { write_line({}, line); }

void warn(std::string_view message) { write_line("kiv: warning: ", message); }

}  // namespace kiv
