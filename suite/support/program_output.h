#pragma once

// The program's output while its cases run on threads of their own: a failed
// case's report, a hang notice and the word an interrupted run leaves each
// come out whole, never mixed into one another.

#include <chrono>
#include <mutex>
#include <string_view>

namespace native_kiv::support {

class ProgramOutput {
 public:
  // How long the interrupt's last word waits for a report being written
  // before it goes out all the same: a report stuck on an output nobody
  // reads must not keep the interrupt from ending the program.
  static constexpr std::chrono::seconds kLastWordPatience{1};

  // Holds the output for a report this thread writes, in as many writes as
  // it takes (GoogleTest prints a failure message in pieces).
  [[nodiscard]] std::unique_lock<std::timed_mutex> hold();
  // Writes `text` to standard error in one write, between reports.
  void notice(std::string_view text) noexcept;
  // Writes `text` to standard error in one write as the program's last word:
  // between reports, unless one has been written for longer than
  // kLastWordPatience. The output, once taken, is kept: the program ends
  // right after, and nothing of its own should come out in between.
  void last_word(std::string_view text) noexcept;

 private:
  std::timed_mutex mutex_;
};

}  // namespace native_kiv::support
