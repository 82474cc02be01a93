#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace native_kiv::support {

// Raised by a failed check or step; ends the case at once. The message is
// judged byte for byte, so it carries nothing but the text the check composed.
class CaseFailure : public std::runtime_error {
 public:
  CaseFailure(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace native_kiv::support
