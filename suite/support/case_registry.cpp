#include "case_registry.h"

#include "case_context.h"
#include "case_failure.h"
#include "suite_run.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace native_kiv::support {

namespace {

// GoogleTest times a test by its body, run on its own thread; here that body
// waits for its case, which ran ahead on a thread of its own, and reports it.
// So the times GoogleTest would give are the waits for the reports, not the
// cases' own, and it has no way to give a test the time of work done
// elsewhere: the setters of a test's start and duration are private to its
// own runner. Every report it writes (the console's "(N ms)", the XML and
// JSON reports, the result stream) reads them from the test's result, so the
// case's own are put there before the first of them reads it. The setters
// are reached the one way the language leaves to private members: named in
// an explicit instantiation, where access is not checked.
using TimeSetter = void (testing::TestResult::*)(testing::TimeInMillis);

template <typename Tag, TimeSetter setter>
struct SetterOf {
  friend TimeSetter setter_of(Tag) { return setter; }
};

struct StartTimestamp {
  friend TimeSetter setter_of(StartTimestamp);
};
struct ElapsedTime {
  friend TimeSetter setter_of(ElapsedTime);
};

template struct SetterOf<StartTimestamp, &testing::TestResult::set_start_timestamp>;
template struct SetterOf<ElapsedTime, &testing::TestResult::set_elapsed_time>;

void give_the_case_s_times(const testing::TestInfo& test, const CaseOutcome& outcome) {
  // GoogleTest's own result, which it hands its listeners as const.
  auto& result = const_cast<testing::TestResult&>(*test.result());
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  (result.*setter_of(StartTimestamp{}))(duration_cast<milliseconds>(outcome.started_at.time_since_epoch()).count());
  (result.*setter_of(ElapsedTime{}))(duration_cast<milliseconds>(outcome.duration).count());
}

// GoogleTest's printer, which the listener hands every event on to; one that
// prints nothing when there is none to take (a program that took it away).
std::unique_ptr<testing::TestEventListener> printer_or_nothing(testing::TestEventListener* printer) {
  if (printer == nullptr) return std::make_unique<testing::EmptyTestEventListener>();
  return std::unique_ptr<testing::TestEventListener>(printer);
}

}  // namespace

// Starts the cases each iteration selects when it starts, and gives them up
// or waits for them when it ends. It stands in for GoogleTest's own printer,
// which it is handed and calls for every event: so that each case's times are
// in its result before anything prints them, and so that a notice about one
// case never comes out inside another case's report (see ProgramOutput).
class CaseRegistry::Iterations : public testing::TestEventListener {
 public:
  Iterations(SuiteRun& run, testing::TestEventListener* printer)
      : run_(run), printer_(printer_or_nothing(printer)), cases_(run, cases_at_once()) {}

  // `test` is the case `entry`'s.
  void add(const testing::TestInfo* test, const CaseEntry& entry) { tests_.emplace_back(test, &entry); }
  ParallelCases& cases() noexcept { return cases_; }

  void OnTestProgramStart(const testing::UnitTest& unit_test) override { printer_->OnTestProgramStart(unit_test); }

  void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override {
    std::vector<ParallelCases::Case> selected;
    // In the order GoogleTest will report them, shuffled or not.
    for (int suite = 0; suite < unit_test.total_test_suite_count(); ++suite) {
      const testing::TestSuite& tests = *unit_test.GetTestSuite(suite);
      for (int index = 0; index < tests.total_test_count(); ++index) {
        const testing::TestInfo* test = tests.GetTestInfo(index);
        if (!test->should_run()) continue;
        for (const auto& [registered, entry] : tests_) {
          if (registered == test) selected.push_back({entry->name, entry->function});
        }
      }
    }
    // Under these a failure throws, or stops the program for a debugger,
    // where GoogleTest is told of it: then nothing else may be running.
    const bool one_at_a_time = GTEST_FLAG_GET(throw_on_failure) || GTEST_FLAG_GET(break_on_failure);
    FailureStop stop_at_failure;
    if (GTEST_FLAG_GET(break_on_failure)) {
      // A debugger is to stop the program where a failure is checked, with
      // the check's frames on the stack: there the case's thread is
      // GoogleTest's, but an assertion made there goes to the case's outcome,
      // not to GoogleTest, which would stop only at the case's report. So the
      // stop is made here, the failure shown first as GoogleTest shows it,
      // with the case's transcript; and as the program may never go on from
      // there, nothing of the run is left to outlive it.
      stop_at_failure = [&run = run_](const std::string& message, const std::source_location& where) {
        run.children().end_all();
        run.homes().remove_all_now();
        std::string shown = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                            ": Failure\nFailed\n" + message + "\n";
        if (const CaseContext* running = current_case()) shown += running->transcript.render();
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
        stop_for_a_debugger();
      };
    }
    cases_.start(selected, GTEST_FLAG_GET(fail_fast),
                 one_at_a_time ? ParallelCases::Running::one_at_a_time : ParallelCases::Running::side_by_side,
                 std::move(stop_at_failure));
    printer_->OnTestIterationStart(unit_test, iteration);
  }

  void OnEnvironmentsSetUpStart(const testing::UnitTest& unit_test) override {
    printer_->OnEnvironmentsSetUpStart(unit_test);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit_test) override {
    printer_->OnEnvironmentsSetUpEnd(unit_test);
  }
  void OnTestSuiteStart(const testing::TestSuite& suite) override { printer_->OnTestSuiteStart(suite); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const testing::TestCase& suite) override { printer_->OnTestCaseStart(suite); }
#endif

  void OnTestStart(const testing::TestInfo& test) override {
    run_.output().open_report(test.name(), [&] { printer_->OnTestStart(test); });
  }
  void OnTestDisabled(const testing::TestInfo& test) override { printer_->OnTestDisabled(test); }
  // Called while the test's report holds the output.
  void OnTestPartResult(const testing::TestPartResult& result) override { printer_->OnTestPartResult(result); }

  // Called before every other listener's, GoogleTest's result stream's
  // among them: the events that end something go to the listeners in the
  // reverse of the order they were added in, and this one is added last.
  void OnTestEnd(const testing::TestInfo& test) override {
    // Only a case whose test handed its outcome on, and so waited for it.
    if (const ParallelCases::Started* started = cases_.find(test.name());
        started != nullptr && started->handed_on && started->outcome) {
      give_the_case_s_times(test, *started->outcome);
    }
    run_.output().close_report([&] { printer_->OnTestEnd(test); });
  }

  void OnTestSuiteEnd(const testing::TestSuite& suite) override { printer_->OnTestSuiteEnd(suite); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseEnd(const testing::TestCase& suite) override { printer_->OnTestCaseEnd(suite); }
#endif
  void OnEnvironmentsTearDownStart(const testing::UnitTest& unit_test) override {
    printer_->OnEnvironmentsTearDownStart(unit_test);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit_test) override {
    printer_->OnEnvironmentsTearDownEnd(unit_test);
  }

  // Called before the reports are written and GoogleTest's printer sums the
  // iteration up. Once fail-fast has a failure, the cases still running are
  // never reported: they are ended, not waited for, which might be for ever.
  void OnTestIterationEnd(const testing::UnitTest& unit_test, int iteration) override {
    if (GTEST_FLAG_GET(fail_fast) && unit_test.Failed()) cases_.give_up_the_running();
    cases_.finish();
    printer_->OnTestIterationEnd(unit_test, iteration);
  }

  void OnTestProgramEnd(const testing::UnitTest& unit_test) override { printer_->OnTestProgramEnd(unit_test); }

 private:
  SuiteRun& run_;
  std::unique_ptr<testing::TestEventListener> printer_;
  std::vector<std::pair<const testing::TestInfo*, const CaseEntry*>> tests_;
  ParallelCases cases_;
};

namespace {

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

class CaseTest : public testing::Test {
 public:
  CaseTest(std::string_view name, ParallelCases& cases, SuiteRun& run) : name_(name), cases_(cases), run_(run) {}

  void TestBody() override {
    ParallelCases::Started* started = cases_.wait_for(name_);
    if (started == nullptr) {
      ADD_FAILURE() << "case " << name_ << " was not started with its iteration";
      return;
    }
    if (!started->outcome) {
      GTEST_SKIP() << "not started: another case had failed, and --gtest_fail_fast starts no case after a failure";
    }
    started->handed_on = true;
    RecordProperty(kCaseDurationProperty, seconds_text(started->outcome->duration));
    const auto held = run_.output().hold();
    run_.cases().forget(started->transcript);
    report(*started->outcome, started->transcript);
  }

 private:
  std::string_view name_;
  ParallelCases& cases_;
  SuiteRun& run_;
};

}  // namespace

CaseRegistry::CaseRegistry(std::span<const CaseEntry> cases, SuiteRun& run) {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  iterations_ = std::make_unique<Iterations>(run, listeners.Release(listeners.default_result_printer()));
  ParallelCases& parallel = iterations_->cases();
  for (const CaseEntry& entry : cases) {
    const testing::TestInfo* test = testing::RegisterTest(
        kSuiteName, std::string(entry.name).c_str(), nullptr, nullptr, entry.where.file_name(),
        static_cast<int>(entry.where.line()),
        [&entry, &parallel, &run]() -> testing::Test* { return new CaseTest(entry.name, parallel, run); });
    iterations_->add(test, entry);
  }
  listeners.Append(iterations_.get());
}

CaseRegistry::~CaseRegistry() { testing::UnitTest::GetInstance()->listeners().Release(iterations_.get()); }

}  // namespace native_kiv::support
