/*
 * Checks that cases started together through ParallelCases each hand back their own outcome and
 * transcript, and that a limit of two lets no more than two run at once while later cases take
 * free places in the order given. The held cases talk to the test through marker files: each
 * writes "started" in its own directory, then runs the fake tool's hold mode on that directory,
 * which the test releases by writing "go" there. The polling helpers bound each wait, so a case
 * that never starts fails the test instead of hanging it.
 */
#include "support/case_context.h"
#include "support/case_failure.h"
#include "support/checks.h"
#include "support/parallel_cases.h"
#include "support/sandbox_home.h"
#include "support/suite_run.h"
#include "support/temporary_directory.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace native_kiv::support {
namespace {

// Runs the fake tool in a fresh sandbox home, so its transcript records the stdin bytes "passing";
// nothing in it fails.
void case_that_passes() {
  const SandboxHome home = setup_home();
  run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("passing"));
}

void case_that_fails() {
  const SandboxHome home = setup_home();
  run_to_completion(ToolCommand{FAKE_TOOL}.arg("echo").stdin_bytes("failing"));
  // The failure comes after the run, so the transcript already holds the tool run when the case
  // ends as failed.
  fail("the case failed");
}

// A case that marks its start, then holds until its test says go. Cases take
// no arguments: its name is the directory it marks and holds in.
void case_held_until_go() {
  // The case's name is used as a path, which is why the test that starts these cases names them by
  // full directory paths.
  const std::filesystem::path directory(current_case()->name);
  // Marked before the home is set up and the hold begins, so the test can see the case has begun
  // while it is still held.
  std::ofstream(directory / "started").close();
  const SandboxHome home = setup_home();
  const RunResult held = run_to_completion(ToolCommand{FAKE_TOOL}.arg("hold").arg(directory.string()));
  // A nonzero status means the hold ended some other way than by a go, which the case reports as
  // its own failure.
  if (held.status.code != 0) fail("the hold ended without a go");
}

bool has_started(const std::filesystem::path& held) { return std::filesystem::exists(held / "started"); }

// Waits for `held` to start; false when it has not within 20 s.
bool starts(const std::filesystem::path& held) {
  // 2000 tries of 10 ms each bound the wait at about 20 s.
  for (int tries = 0; tries < 2000 && !has_started(held); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked once more after the loop, so a start during the last sleep still counts.
  return has_started(held);
}

void say_go(const std::filesystem::path& held) { std::ofstream(held / "go").close(); }

TEST(ParallelCases, EachCaseOfAStartHandsOnItsOwnOutcomeAndRecord) {
  SuiteRun run(FAKE_TOOL);
  ParallelCases cases(run, 2);
  const std::array started{ParallelCases::Case{"passing", case_that_passes},
                           ParallelCases::Case{"failing", case_that_fails}};
  // With fail_fast off, the failing case does not stop the passing one from running and reporting.
  cases.start(started, /*fail_fast=*/false);

  // Awaited by name, and in the opposite order to the one they were started in.
  const ParallelCases::Started* failing = cases.wait_for("failing");
  ASSERT_NE(failing, nullptr);
  ASSERT_TRUE(failing->outcome.has_value());
  ASSERT_TRUE(failing->outcome->escaped.has_value());
  EXPECT_EQ(failing->outcome->escaped->message, "the case failed");
  // "failing" and "passing" are both 7 characters, hence "7 bytes" in each record.
  EXPECT_NE(failing->transcript.render().find(R"(stdin: 7 bytes "failing")"), std::string::npos)
      << failing->transcript.render();

  const ParallelCases::Started* passing = cases.wait_for("passing");
  ASSERT_NE(passing, nullptr);
  ASSERT_TRUE(passing->outcome.has_value());
  EXPECT_FALSE(passing->outcome->failed());
  EXPECT_NE(passing->transcript.render().find(R"(stdin: 7 bytes "passing")"), std::string::npos)
      << passing->transcript.render();

  // A name that was never started gives no record.
  EXPECT_EQ(cases.wait_for("not_started"), nullptr);
}

TEST(ParallelCases, NoMoreThanTheirNumberRunAtOnceAndTheyStartInOrder) {
  const TemporaryDirectory temporary("parallel_cases_test.");
  const std::filesystem::path a = temporary.path() / "a", b = temporary.path() / "b", c = temporary.path() / "c",
                              d = temporary.path() / "d";
  // Full paths, because case_held_until_go marks and holds in the directory its name gives.
  const std::array names{a.string(), b.string(), c.string(), d.string()};
  std::vector<ParallelCases::Case> held;
  for (const std::string& name : names) {
    std::filesystem::create_directory(name);
    held.push_back({name, case_held_until_go});
  }

  SuiteRun run(FAKE_TOOL);
  ParallelCases cases(run, 2);
  cases.start(held, /*fail_fast=*/false);
  // Two places, so the first two cases a and b should both start.
  ASSERT_TRUE(starts(a) && starts(b));
  // Had a third place been free, c would have started by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(has_started(c));
  EXPECT_FALSE(has_started(d));

  // Releasing a frees one place; c, next in order, should take it before d.
  say_go(a);
  EXPECT_TRUE(starts(c));
  EXPECT_FALSE(has_started(d)) << "d took the place before c, or a third place was free";
  say_go(b);
  EXPECT_TRUE(starts(d));
  // Every hold gets its go, so each case ends with status 0 and an outcome that has not failed.
  say_go(c);
  say_go(d);
  for (const std::string& name : names) {
    const ParallelCases::Started* started = cases.wait_for(name);
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(started->outcome.has_value()) << name;
    EXPECT_FALSE(started->outcome->failed()) << name << ": " << started->transcript.render();
  }
}

}  // namespace
}  // namespace native_kiv::support
