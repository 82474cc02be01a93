#include "support/running_cases.h"

#include "support/transcript.h"

#include <gtest/gtest.h>

#include <string>

namespace native_kiv::support {
namespace {

// A case that hangs holds back the reports of the cases after it; an
// interrupt then must say how those ended, not only what still runs.
TEST(RunningCases, AnInterruptGivesTheCasesStillRunningAndThoseEndedButNotYetReported) {
  RunningCases cases;
  const Transcript hung, failed, passed, reported;
  ASSERT_TRUE(cases.begin("hung_case", hung));
  ASSERT_TRUE(cases.begin("failed_case", failed));
  ASSERT_TRUE(cases.begin("passed_case", passed));
  ASSERT_TRUE(cases.begin("reported_case", reported));
  ASSERT_TRUE(cases.end(failed, "failed: stop should report STOPPED:nosuchid, got: stopped\n"));
  ASSERT_TRUE(cases.end(passed, "passed"));
  ASSERT_TRUE(cases.end(reported, "passed"));
  cases.forget(reported);

  EXPECT_EQ(cases.interrupt("SIGTERM"),
            "native_kiv: case hung_case was still running when the run was interrupted by SIGTERM; it is not "
            "judged. What its tool did so far:\n"
            "native_kiv: case failed_case had ended, and was not yet reported, when the run was interrupted by "
            "SIGTERM; it failed: stop should report STOPPED:nosuchid, got: stopped\n"
            "native_kiv: case passed_case had ended, and was not yet reported, when the run was interrupted by "
            "SIGTERM; it passed\n");
  EXPECT_FALSE(cases.end(hung, "passed")) << "a case ending after the interrupt is not reported";
}

}  // namespace
}  // namespace native_kiv::support
