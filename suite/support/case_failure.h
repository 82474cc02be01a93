#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace native_kiv::support {

// Raised by a failed check or step; ends the case at once. The message is
// judged byte for byte, so it carries nothing but the text the check composed;
// read it through message(), which keeps bytes that what() would cut short
// (a tool's output may hold NUL bytes).
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

}  // namespace native_kiv::support
