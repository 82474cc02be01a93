#pragma once

// What a suite program printed on its standard output, read back: its lines,
// and the part that reports one case.

#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// The lines of `text`, without their line ends (a Windows program's carriage
// return included).
std::vector<std::string> lines_of(const std::string& text);

// The part of a run's standard output that reports the case `name`: from
// its "[ RUN      ]" line to its verdict, both included, with the failure
// message and the transcript of what the tool did between them when it failed;
// empty when the output does not hold one whole, with nothing of another
// case's inside.
std::string report_of(const std::vector<std::string>& lines, std::string_view name);

}  // namespace native_kiv::selftest
