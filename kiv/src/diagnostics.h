#pragma once

// How the tool speaks to its caller: the failures that end a command, the
// status lines and warnings on standard error, the flush that makes sure
// standard output was written, and the checks and escaping of text that comes
// from outside before it is stored or shown.

#include <stdexcept>
#include <string>
#include <string_view>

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

// Status lines (tokens such as READY:<id>) go to standard error, so that
// standard output carries nothing but what the caller asked for.
void report(std::string_view line);

// A problem that does not stop the command, such as a corrupt perch record.
void warn(std::string_view message);

// What ended the command.
void report_failure(std::string_view message);

// Flushes what a command printed on standard output; throws a Failure when it
// cannot be written (a full disk, a reader that has gone), so that nothing
// that depends on the output having been seen happens, and the command fails.
void flush_standard_output();

// Text that comes from outside, such as an environment variable or a file
// anyone could have written, and that may be stored or shown.

// Well-formed UTF-8: no stray or truncated sequence, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Holds a C0 or C1 control character or DEL. Call on valid UTF-8 only.
bool has_control_characters(std::string_view text);

// `text` safe to write to a terminal on one line: control characters and
// bytes that are not UTF-8 become \xNN, everything else (letters of any
// script included) stays. What is echoed on standard error goes through
// this, so that no value can forge a status line or reach the terminal as an
// escape sequence.
std::string escape_for_terminal(std::string_view text);

// The bytes with anything outside printable ASCII (and the backslash) escaped
// as \xNN: for values such as ids, which are ASCII when they are valid.
std::string printable(std::string_view bytes);

}  // namespace kiv
