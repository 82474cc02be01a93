/*
 * Implements the shared checks: each compares a result or text with what the case expects and, on
 * a mismatch, builds the failure message and passes it, with the caller's location, to fail, which
 * ends the case.
 */
#include "checks.h"

#include <string>

namespace native_kiv::support {

void check_exit_code(const RunResult& result, int expected, std::optional<std::string_view> text,
                     std::source_location where) {
  if (result.exit_code() == expected) return;
  // The suite's published shape of this failure, kept verbatim because tool
  // developers match on it.
  std::string message = "assertion `left == right` failed";
  // With text "bad code", exit code 1 and expected 0, the message reads "assertion `left == right`
  // failed: bad code", then "  left: 1" and " right: 0" on lines of their own.
  if (text) message.append(": ").append(*text);
  message += "\n  left: " + std::to_string(result.exit_code());
  message += "\n right: " + std::to_string(expected);
  fail(std::move(message), where);
}

void check_contains(std::string_view decoded, std::string_view token, std::string_view text,
                    std::source_location where) {
  // No separator goes between the two, so any spacing must already end text.
  if (decoded.find(token) == std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_not_contains(std::string_view decoded, std::string_view token, std::string_view text,
                        std::source_location where) {
  if (decoded.find(token) != std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_contains_either(std::string_view decoded, std::string_view first, std::string_view second,
                           std::string_view text, std::source_location where) {
  if (decoded.find(first) != std::string_view::npos) return;
  // The second token is looked for only when the first is absent, and a failure message names
  // neither token.
  check_contains(decoded, second, text, where);
}

void require(bool condition, std::string_view text, std::source_location where) {
  if (!condition) fail(std::string(text), where);
}

void require_expression(bool condition, std::string_view expression, std::source_location where) {
  if (!condition) fail("assertion failed: " + std::string(expression), where);
}

}  // namespace native_kiv::support
