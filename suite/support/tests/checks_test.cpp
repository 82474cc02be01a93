/*
 * Checks the failure messages of the checks in checks.h. A failing check throws CaseFailure, and
 * outcome turns that into its what() text or "passed", so each test compares one string against
 * the exact message a case would report.
 */
#include "support/checks.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

namespace native_kiv::support {
namespace {

// The message a check fails with, or "passed".
std::string outcome(const std::function<void()>& check) {
  // Only CaseFailure is caught. Any other exception leaves the test body, and googletest reports
  // it as a failure.
  try {
    check();
    return "passed";
  } catch (const CaseFailure& failure) {
    return failure.what();
  }
}

RunResult exited(int code) { return RunResult{.status = {code, 0}}; }

TEST(ExitCodeCheck, FailureMessageHasThreeLines) {
  // The note follows the header after a colon. Then come the actual code as left and the expected
  // code as right, padded so the two colons line up: exit 2 against 0 gives left 2, right 0.
  EXPECT_EQ(outcome([] { check_exit_code(exited(2), 0, "setup should exit 0"); }),
            "assertion `left == right` failed: setup should exit 0\n  left: 2\n right: 0");
  EXPECT_EQ(outcome([] { check_exit_code(exited(0), 1); }), "assertion `left == right` failed\n  left: 0\n right: 1");
  EXPECT_EQ(outcome([] { check_exit_code(exited(1), 1, "x"); }), "passed");
}

struct ContainsCase {
  const char* stream;
  const char* expected;
};

class OutputContains : public testing::TestWithParam<ContainsCase> {};

// check_contains looks for the needle anywhere in the stream. On failure it appends the whole
// stream, unchanged, to the prefix: an empty stream leaves the prefix alone, and the lowercase
// stream fails because the match is case-sensitive.
TEST_P(OutputContains, MatchesAnywhereAndOtherwiseAppendsTheWholeStream) {
  EXPECT_EQ(outcome([&] { check_contains(GetParam().stream, "STOPPED:all", "stop_all stderr should ..., got: "); }),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OutputContains,
    testing::Values(ContainsCase{"STOPPED:all", "passed"}, ContainsCase{"all agents STOPPED:allnow\nbye", "passed"},
                    ContainsCase{"", "stop_all stderr should ..., got: "},
                    ContainsCase{"stopped:all\n", "stop_all stderr should ..., got: stopped:all\n"}));

TEST(OutputContains, VariantsUseTheSameShape) {
  EXPECT_EQ(outcome([] { check_not_contains("a Usage: b", "Usage:", "no usage, got: "); }),
            "no usage, got: a Usage: b");
  EXPECT_EQ(outcome([] { check_not_contains("usage:", "Usage:", "no usage, got: "); }), "passed");
  EXPECT_EQ(outcome([] { check_contains_either("NO_MESSAGES:x", "REPLIED:", "NO_MESSAGES:", "t, got: "); }), "passed");
  EXPECT_EQ(outcome([] { check_contains_either("REPLIED", "REPLIED:", "NO_MESSAGES:", "t, got: "); }),
            "t, got: REPLIED");
}

TEST(Assertions, FixedTextAndExpressionText) {
  EXPECT_EQ(outcome([] { require(false, "list empty stdout should be empty"); }), "list empty stdout should be empty");
  EXPECT_EQ(outcome([] { require_expression(false, "a.exists()"); }), "assertion failed: a.exists()");
  EXPECT_EQ(outcome([] { require(true, "x"); }), "passed");
}

TEST(StepFailure, ShowsTheOperatingSystemMessageAndCode) {
  // The expected text leaves out the error's own "posix_spawn" text, so fail_step builds its
  // message from the error code rather than from what().
  std::system_error error(ENOENT, std::generic_category(), "posix_spawn");
  EXPECT_EQ(outcome([&] { fail_step("failed to run kiv setup testid", error); }),
            "failed to run kiv setup testid: No such file or directory (os error 2)");
  EXPECT_EQ(outcome([&] { fail_step(kGenericStepText, std::runtime_error("disk on fire")); }),
            "an unexpected error occurred: disk on fire");
}

TEST(CaseFailure, CarriesTheLocationOfTheFailedCheck) {
  try {
    require(false, "x");
    FAIL() << "require(false) passed";
  } catch (const CaseFailure& failure) {
    // Three lines up is the require call, so the failure carries its caller's location rather than
    // one inside the checks.
    EXPECT_EQ(failure.where().line(), static_cast<unsigned>(__LINE__ - 3));
    EXPECT_STREQ(failure.where().file_name(), __FILE__);
  }
}

}  // namespace
}  // namespace native_kiv::support
