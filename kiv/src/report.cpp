#include "report.h"

#include <iostream>
#include <string>

#include "outside_text.h"

namespace kiv {
namespace {

// One write per line keeps lines whole when several processes share stderr.
// Texts carry values from outside (ids, paths, file contents), so each is
// escaped: one line stays one line, and nothing reaches the terminal raw.
void write_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(escape_for_terminal(text)).push_back('\n');
  std::cerr << line;
}

}  // namespace

void report(std::string_view line) { write_line({}, line); }

void warn(std::string_view message) { write_line("kiv: warning: ", message); }

void report_failure(std::string_view message) { write_line("kiv: ", message); }

}  // namespace kiv
