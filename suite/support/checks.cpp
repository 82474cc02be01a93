#include "checks.h"

#include <system_error>

namespace native_kiv::support {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), where); }

std::string describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code().message() + " (os error " + std::to_string(system->code().value()) + ")";
  }
  return error.what();
}

void fail_step(std::string_view step_text, const std::exception& error, std::source_location where) {
  fail(std::string(step_text) + ": " + describe(error), where);
}

void check_exit_code(const RunResult& result, int expected, std::optional<std::string_view> text,
                     std::source_location where) {
  if (result.exit_code() == expected) return;
  std::string message = "assertion `left == right` failed";
  if (text) message.append(": ").append(*text);
  message += "\n  left: " + std::to_string(result.exit_code());
  message += "\n right: " + std::to_string(expected);
  fail(std::move(message), where);
}

void check_contains(std::string_view decoded, std::string_view token, std::string_view text,
                    std::source_location where) {
  if (decoded.find(token) == std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_not_contains(std::string_view decoded, std::string_view token, std::string_view text,
                        std::source_location where) {
  if (decoded.find(token) != std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_contains_either(std::string_view decoded, std::string_view first, std::string_view second,
                           std::string_view text, std::source_location where) {
  if (decoded.find(first) != std::string_view::npos) return;
  check_contains(decoded, second, text, where);
}

void require(bool condition, std::string_view text, std::source_location where) {
  if (!condition) fail(std::string(text), where);
}

void require_expression(bool condition, std::string_view expression, std::source_location where) {
  if (!condition) fail("assertion failed: " + std::string(expression), where);
}

}  // namespace native_kiv::support
