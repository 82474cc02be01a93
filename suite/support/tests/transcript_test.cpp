#include "support/case_registry.h"
#include "support/checks.h"
#include "support/run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace native_kiv::support {
namespace {

void passing_case() {
  run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("quiet"));
}

void failing_case() {
  RunResult result =
      run_to_completion(ToolCommand{FAKE_TOOL}.arg("stderr").arg("bad\tnews").env_remove("KIVT").stdin_bytes("in\n"));
  check_contains(result.err, "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: ");
}

TEST(Transcript, PassingCasePrintsNothingExtra) {
  testing::internal::CaptureStdout();
  run_case(passing_case);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Transcript, FailingCaseShowsItsRunsAfterTheExactMessage) {
  testing::internal::CaptureStdout();
  EXPECT_NONFATAL_FAILURE(run_case(failing_case), "stop_all stderr should contain 'STOPPED:all', got: bad\tnews");
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("(1 run)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[1] ") + FAKE_TOOL + " stderr bad\tnews\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("environment: -KIVT\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(stdin: 3 bytes "in\n")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exit code 0 after"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(stderr: 8 bytes "bad\tnews")"), std::string::npos) << shown;
}

}  // namespace
}  // namespace native_kiv::support
