#include "support/case_failure.h"
#include "support/checks.h"
#include "support/parallel_cases.h"
#include "support/sandbox_home.h"
#include "support/suite_run.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

namespace native_kiv::support {
namespace {

void case_that_passes() {
  const SandboxHome home = setup_home();
  run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("passing"));
}

void case_that_fails() {
  const SandboxHome home = setup_home();
  run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("failing"));
  fail("the case failed");
}

TEST(ParallelCases, EachCaseOfAStartHandsOnItsOwnOutcomeAndRecord) {
  SuiteRun run(FAKE_TOOL);
  ParallelCases cases(run);
  const std::array started{ParallelCases::Case{"passing", case_that_passes},
                           ParallelCases::Case{"failing", case_that_fails}};
  cases.start(started, /*fail_fast=*/false);

  const ParallelCases::Started* failing = cases.wait_for("failing");
  ASSERT_NE(failing, nullptr);
  ASSERT_TRUE(failing->outcome.has_value());
  ASSERT_TRUE(failing->outcome->escaped.has_value());
  EXPECT_EQ(failing->outcome->escaped->message, "the case failed");
  EXPECT_NE(failing->transcript.render().find(R"(stdin: 7 bytes "failing")"), std::string::npos)
      << failing->transcript.render();

  const ParallelCases::Started* passing = cases.wait_for("passing");
  ASSERT_NE(passing, nullptr);
  ASSERT_TRUE(passing->outcome.has_value());
  EXPECT_FALSE(passing->outcome->failed());
  EXPECT_NE(passing->transcript.render().find(R"(stdin: 7 bytes "passing")"), std::string::npos)
      << passing->transcript.render();

  EXPECT_EQ(cases.wait_for("not_started"), nullptr);
}

}  // namespace
}  // namespace native_kiv::support
