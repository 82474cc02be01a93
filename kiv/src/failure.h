#pragma once

#include <stdexcept>
#include <string>

namespace kiv {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failure meant for the user: its text goes to standard error unchanged and
// the process ends with exit_code. Status tokens (NO_PERCH:<id>, ...) travel
// inside the text so that every way out prints them the same way.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, int exit_code = kExitFailure)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const noexcept { return exit_code_; }

 private:
  int exit_code_;
};

// A record or message file that cannot be trusted: not ours, not whole, or
// written for someone else. Readers skip such files with a warning.
class CorruptRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Failure whose text ends in the description of errno value `error`.
[[noreturn]] void fail_with_errno(const std::string& what, int error);

// "NO_PERCH:<id>" with a hint; every command that needs a perch says it alike.
[[noreturn]] void fail_no_perch(const std::string& id);

}  // namespace kiv
