#pragma once

#include <string_view>

namespace kiv {

// Status lines (tokens such as READY:<id>) go to standard error, so that
// standard output carries nothing but what the caller asked for.
void report(std::string_view line);

// A problem that does not stop the command, such as a corrupt perch record.
void warn(std::string_view message);

// What ended the command.
void report_failure(std::string_view message);

}  // namespace kiv
