/*
 * Splits a suite program's captured standard output into lines and takes out the block that
 * reports one case. The block runs from that case's RUN line to its verdict. It is kept only when
 * no other case's lines interrupt it.
 */
#include "printed_report.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace native_kiv::selftest {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline leaves a Windows program's carriage return before the newline, and the prefix
    // matches below would miss lines that still carry it.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string report_of(const std::vector<std::string>& lines, std::string_view name) {
  const std::string test = "native_kiv." + std::string(name);
  // The whole line must be equal, so a case whose name only begins with `name` is not taken.
  const auto run = std::ranges::find(lines, "[ RUN      ] " + test);
  if (run == lines.end()) return {};
  std::string report = *run + "\n";
  for (auto line = std::next(run); line != lines.end(); ++line) {
    report += *line + "\n";
    if (line->starts_with("[       OK ] ") || line->starts_with("[  FAILED  ] ") ||
        line->starts_with("[  SKIPPED ] ")) {
      // The first verdict after the RUN line ends the search. It counts only when it names this
      // case followed by " (", as in "[       OK ] native_kiv.X (3 ms)".
      return line->starts_with("[       OK ] " + test + " (") || line->starts_with("[  FAILED  ] " + test + " (") ||
                     line->starts_with("[  SKIPPED ] " + test + " (")
                 ? report
                 : std::string();
    }
    // Another case starting before any verdict means this case's report was cut short.
    if (line->starts_with("[ RUN      ] ")) return {};
  }
  return {};
}

}  // namespace native_kiv::selftest
