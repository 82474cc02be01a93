#pragma once

// The suite built against faulty_kiv, started by a test as a person or a CI
// job starts it, in a temporary directory of its own and with a mark in its
// environment, which every process the tool starts inherits: a process still
// carrying the mark after the run is one the suite left alive.

#include "marked_processes.h"
#include "observed_suite.h"
#include "process/background_pump.h"
#include "process/process.h"
#include "support/transcript.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// Bounds on waits for what must happen; far beyond any plausible delay, so
// that a suite that does not do it fails the test instead of hanging it.
inline constexpr std::chrono::seconds kSoon{30};

// KIV_FAULT for the bundled tool, unchanged.
inline constexpr std::string_view kBundledUnchanged = "";

// The environment variable that carries a run's mark.
inline constexpr std::string_view kMarkVariable = "NATIVE_KIV_TEST_MARK";

// A mark no other run carries.
std::string fresh_mark();

// Processes whose environment carries `mark`.
std::vector<MarkedProcess> marked_processes(const std::string& mark);

// Waits until no process carries `mark`: killed processes take a moment to
// go. Returns the ones still there when giving up.
std::vector<MarkedProcess> wait_for_none_marked(const std::string& mark);

void kill_marked(const std::string& mark);

// The names of what `directory` holds.
std::vector<std::string> entries_of(const std::filesystem::path& directory);

// One of the suite's output streams as read so far, to look at while the
// suite runs.
class Watched {
 public:
  std::string text() const { return text_.snapshot(); }
  // Waits until the text holds `wanted`; false when it does not soon.
  bool shows(std::string_view wanted) const;
  // Where the stream's reader hands it.
  process::OutputSink& sink() noexcept { return appender_; }

 private:
  support::SharedText text_;
  support::TextAppender appender_{text_};
};

// One run of the suite built against faulty_kiv, with `fault` injected, the
// cases `filter` selects, and `more_arguments` after the filter; `temporary`
// is its temporary directory.
class FaultySuiteRun {
 public:
  FaultySuiteRun(std::string_view fault, std::string_view filter, const std::filesystem::path& temporary,
                 const std::string& mark, std::vector<std::string> more_arguments = {});

  process::ExitStatus wait();
  // Waits for the suite to end, as wait() does, but no longer than kSoon:
  // nullopt when it still runs then.
  std::optional<process::ExitStatus> wait_soon();
  bool interrupt(Interruption how) { return suite_.interrupt(how); }
  void kill_outright() { suite_.kill_outright(); }
  const Watched& out() const { return out_; }
  const Watched& err() const { return err_; }

 private:
  ObservedSuite suite_;
  Watched out_;
  Watched err_;
  // Reads both streams from the start, so that a suite that writes much
  // never waits for the test.
  process::BackgroundPump reader_;
};

}  // namespace native_kiv::selftest
