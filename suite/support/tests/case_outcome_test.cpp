#include "support/case_context.h"
#include "support/case_outcome.h"
#include "support/checks.h"
#include "support/tool_starts.h"
#include "support/transcript.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace native_kiv::support {
namespace {

// Where the case below makes its assertion, and its trace.
constexpr int kTraceLine = __LINE__ + 3;
constexpr int kAssertionLine = __LINE__ + 3;
void case_making_a_googletest_assertion() {
  SCOPED_TRACE("inside the case");
  EXPECT_EQ(1 + 1, 3) << "the case's own assertion";
}

constexpr int kCheckLine = __LINE__ + 1;
void case_failing_a_check() { require(false, "the check failed"); }

// How `function` ended, run as a case on a thread of its own, as a suite
// program runs it.
CaseOutcome outcome_on_a_thread_of_its_own(CaseFunction function, Transcript& transcript) {
  CaseOutcome outcome;
  std::thread([&] { outcome = run_case(function, CaseContext{"a_case", transcript, FAKE_TOOL}); }).join();
  return outcome;
}

// What reporting `outcome` on this thread reports.
std::vector<testing::TestPartResult> reported(const CaseOutcome& outcome, const Transcript& transcript) {
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    report(outcome, transcript);
  }
  std::vector<testing::TestPartResult> parts;
  for (int i = 0; i < results.size(); ++i) parts.push_back(results.GetTestPartResult(i));
  return parts;
}

TEST(CaseOutcome, AnAssertionOfACaseOnItsOwnThreadIsReportedByTheTestThatReportsTheCase) {
  Transcript transcript;
  const CaseOutcome outcome = outcome_on_a_thread_of_its_own(case_making_a_googletest_assertion, transcript);
  // Nothing reached the test running meanwhile.
  EXPECT_FALSE(HasFailure());
  EXPECT_TRUE(outcome.failed());

  const std::vector<testing::TestPartResult> parts = reported(outcome, transcript);
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_TRUE(parts[0].nonfatally_failed());
  EXPECT_STREQ(parts[0].file_name(), __FILE__);
  EXPECT_EQ(parts[0].line_number(), kAssertionLine);
  const std::string message = parts[0].message();
  EXPECT_NE(message.find("the case's own assertion"), std::string::npos) << message;
  // The trace the case's thread was in when it made the assertion.
  EXPECT_NE(message.find("\nGoogle Test trace:\n" + std::string(__FILE__) + ":" + std::to_string(kTraceLine) +
                         ": inside the case"),
            std::string::npos)
      << message;
}

TEST(CaseOutcome, AFailedCheckOfACaseOnItsOwnThreadIsReportedAtTheCheckWithItsExactMessage) {
  Transcript transcript;
  const CaseOutcome outcome = outcome_on_a_thread_of_its_own(case_failing_a_check, transcript);
  EXPECT_TRUE(outcome.failed());

  const std::vector<testing::TestPartResult> parts = reported(outcome, transcript);
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_TRUE(parts[0].nonfatally_failed());
  EXPECT_STREQ(parts[0].file_name(), __FILE__);
  EXPECT_EQ(parts[0].line_number(), kCheckLine);
  EXPECT_EQ(std::string(parts[0].message()), "Failed\nthe check failed");
}

// Under a stop at failures the stop comes at the check, before the case
// unwinds (a debugger then shows the check's frames); a debugger that goes
// on from there sees the case fail as ever.
TEST(CaseOutcome, AStopAtFailuresComesAtTheCheckBeforeTheCaseUnwinds) {
  static bool unwound = false;
  static bool stopped_before_unwinding = false;
  unwound = false;
  stopped_before_unwinding = false;
  struct Unwinding {
    ~Unwinding() { unwound = true; }
  };
  const CaseFunction case_with_a_frame = [] {
    const Unwinding frame;
    require(false, "the check failed");
  };
  Transcript transcript;
  CaseOutcome outcome;
  std::thread([&] {
    const FailureStop at_the_check = [](const std::string& message, const std::source_location&) {
      stopped_before_unwinding = !unwound && message == "the check failed";
    };
    const StopAtFailures stop(at_the_check);
    outcome = run_case(case_with_a_frame, CaseContext{"a_case", transcript, FAKE_TOOL});
  }).join();
  EXPECT_TRUE(stopped_before_unwinding);
  EXPECT_TRUE(outcome.failed());
  EXPECT_EQ(reported(outcome, transcript).size(), 1U);
}

// A case whose tool start waited for another case's poller to get ready: the
// wait is not the case's own time, which reports give as its duration.
TEST(CaseOutcome, AWaitForAnotherCasesPollerIsLeftOutOfTheCasesDuration) {
  using namespace std::chrono_literals;
  ToolStarts starts;
  const int other_case = 0;
  const ToolStarts::Window getting_ready = starts.open_window(&other_case, 400ms);
  Transcript transcript;
  CaseOutcome outcome;
  std::thread([&] {
    CaseContext context{"a_case", transcript, FAKE_TOOL};
    context.starts = &starts;
    outcome = run_case(wait_for_tool_start_turn, context);
  }).join();
  EXPECT_FALSE(outcome.failed());
  EXPECT_GT(outcome.held_back, 100ms);
  EXPECT_LT(outcome.duration, outcome.held_back) << "the wait counted as the case's own time";
}

}  // namespace
}  // namespace native_kiv::support
