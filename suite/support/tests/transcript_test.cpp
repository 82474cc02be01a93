#include "support/case_context.h"
#include "support/case_outcome.h"
#include "support/checks.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"
#include "support/transcript.h"
#include "support/whole_file.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace native_kiv::support {
namespace {

// A case run and reported on this thread, as a suite program reports on its
// own thread the cases it ran on theirs.
void run_case(std::string_view name, CaseFunction function, std::string_view tool) {
  Transcript transcript;
  report(support::run_case(function, CaseContext{name, transcript, tool}), transcript);
}

void passing_case() { run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("quiet")); }

void failing_case() {
  RunResult result =
      run_to_completion(ToolCommand{FAKE_TOOL}.arg("stderr").arg("bad\tnews").env_remove("KIVT").stdin_bytes("in\n"));
  check_contains(result.err, "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: ");
}

void case_failing_on_a_nul() {
  RunResult result = run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes(std::string("READY\0:x", 8)));
  check_contains(result.out, "READY:x", "setup stderr should contain 'READY:x', got: ");
}

void case_failing_beside_what_the_tool_left() {
  SandboxHome home = setup_home();
  std::filesystem::create_directories(home.path() / ".vsk" / "kivery");
  write_whole_file(home.path() / ".vsk" / "kivery" / "note", "12345");
  // As a tool that rewrites the agent host's settings would.
  write_whole_file(home.path() / ".claude" / "settings.json", "{}");
  fail("the case failed");
}

// The tool the case's program hands it: its home names it, and runs in the
// home run it.
void case_judging_the_tool_it_was_handed() {
  SandboxHome home = setup_home();
  require(home.tool() == "/opt/handed/kiv", "the home was set up for another tool");
  require(kiv_cmd(home).request().program == "/opt/handed/kiv", "the command runs another tool");
  const std::string text = read_whole_file(home.path() / ".claude" / "settings.json");
  require(text == settings_json("/opt/handed/kiv"), "the home's settings name another tool");
}

TEST(CaseContext, TheToolHandedToTheCaseIsTheOneItsHomesAndCommandsUse) {
  run_case("handed", case_judging_the_tool_it_was_handed, "/opt/handed/kiv");
}

TEST(Transcript, PassingCasePrintsNothingExtra) {
  testing::internal::CaptureStdout();
  run_case("passing_case", passing_case, FAKE_TOOL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Transcript, FailingCaseShowsItsRunsAfterTheExactMessage) {
  testing::internal::CaptureStdout();
  EXPECT_NONFATAL_FAILURE(run_case("failing_case", failing_case, FAKE_TOOL),
                          "stop_all stderr should contain 'STOPPED:all', got: bad\tnews");
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("(1 run)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[1] ") + FAKE_TOOL + " stderr bad\tnews\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("environment: -KIVT\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(stdin: 3 bytes "in\n")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exit code 0 after"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(stderr: 8 bytes "bad\tnews")"), std::string::npos) << shown;
}

TEST(Transcript, MessageReachesTheReportWholeWithItsNulBytes) {
  testing::internal::CaptureStdout();
  // GoogleTest shows a NUL as \0; a message cut at the NUL would end in "READY".
  EXPECT_NONFATAL_FAILURE(run_case("nul", case_failing_on_a_nul, FAKE_TOOL),
                          std::string("should contain 'READY:x', got: READY\\0:x"));
  testing::internal::GetCapturedStdout();
}

TEST(Transcript, FailingCaseListsWhatIsLeftInItsHome) {
  testing::internal::CaptureStdout();
  EXPECT_NONFATAL_FAILURE(run_case("left", case_failing_beside_what_the_tool_left, FAKE_TOOL), "the case failed");
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("---- left in the sandbox home "), std::string::npos) << shown;
  EXPECT_NE(shown.find("(6 entries) ----\n"), std::string::npos) << shown;
  // What the suite laid out is marked as its own, and as changed once the tool changed it.
  EXPECT_NE(shown.find("    \".claude\" directory (laid out by the suite)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    \".claude/LIVE_AGENT_IDS.json\" file, 25 bytes (laid out by the suite)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("    \".claude/settings.json\" file, 2 bytes (laid out by the suite, changed since)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("    \".vsk/kivery\" directory\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    \".vsk/kivery/note\" file, 5 bytes\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace native_kiv::support
