#pragma once

// The shared checks. Each returns normally or ends the case with a
// CaseFailure whose message has exactly the shape the reports promise.

#include "case_failure.h"
#include "tool_run.h"

#include <optional>
#include <source_location>
#include <string_view>

namespace native_kiv::support {

// The exit code must equal `expected`; otherwise three lines: the assertion
// line (with ": <text>" when given), "  left: <actual>", " right: <expected>".
void check_exit_code(const RunResult& result, int expected, std::optional<std::string_view> text = std::nullopt,
                     std::source_location where = std::source_location::current());

// `decoded` must contain `token`; otherwise `text` followed by `decoded`.
void check_contains(std::string_view decoded, std::string_view token, std::string_view text,
                    std::source_location where = std::source_location::current());

// `decoded` must not contain `token`; otherwise `text` followed by `decoded`.
void check_not_contains(std::string_view decoded, std::string_view token, std::string_view text,
                        std::source_location where = std::source_location::current());

// `decoded` must contain `first` or, that failing, `second`; otherwise `text`
// followed by `decoded`.
void check_contains_either(std::string_view decoded, std::string_view first, std::string_view second,
                           std::string_view text, std::source_location where = std::source_location::current());

// `condition` must hold; otherwise `text` alone.
void require(bool condition, std::string_view text, std::source_location where = std::source_location::current());

// `condition` must hold; otherwise "assertion failed: " and the condition's text.
void require_expression(bool condition, std::string_view expression,
                        std::source_location where = std::source_location::current());

}  // namespace native_kiv::support
