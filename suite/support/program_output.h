#pragma once

// The program's output while its cases run on threads of their own: a failed
// case's report, a hang notice and the word an interrupted run leaves each
// come out whole, never mixed into one another; and a notice about one case
// never lands in the report of another.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

  // The report of the case `name` opens with what `print` writes (its
  // "[ RUN ]" line), and closes with what `print` writes at close_report
  // (its "[ OK ]" or "[ FAILED ]" line), each under the output's lock. A log
  // folded by test gives everything in between to that case; so a notice
  // about another case that comes meanwhile waits for the report's close,
  // unless the case of the open report is itself named as hung, and its
  // report may never close: then they follow its own notice.
  void open_report(std::string_view name, const std::function<void()>& print);
  void close_report(const std::function<void()>& print);

  // Writes `text`, a notice about the case `about`, to standard error in one
  // write, between reports (and, see open_report, never inside another case's).
  void notice(std::string_view text, std::string_view about) noexcept;
  // Writes `text` to standard error in one write as the program's last word:
  // between reports, unless one has been written for longer than
  // kLastWordPatience. The output, once taken, is kept: the program ends
  // right after, and nothing of its own should come out in between.
  void last_word(std::string_view text) noexcept;

 private:
  std::timed_mutex mutex_;
  // The case whose report is open, and whether it has been named as hung;
  // guarded by mutex_, as are the notices waiting for its close.
  std::optional<std::string> open_;
  bool open_case_named_ = false;
  std::string waiting_;
};

}  // namespace native_kiv::support
