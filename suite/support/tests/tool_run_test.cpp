/*
 * Checks run_to_completion, ToolCommand and the helpers around them against the fake tool, whose
 * first argument picks its behaviour. The tests cover how a child's end is judged (exit code,
 * signal, a program that cannot start), how large input and output move without the two processes
 * waiting on each other, how environment edits and home bindings reach the child, and that
 * concurrent spawns pass no pipe end to any child. Failures surface as CaseFailure, and while a
 * CaseScope is open the run is also written to that case's transcript, which the tests render and
 * search.
 */
#include "support/case_context.h"
#include "support/checks.h"
#include "support/tool_run.h"
#include "support/transcript.h"
#include "support/utf8_path.h"
#include "support/whole_file.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace native_kiv::support {
namespace {

// An empty arg adds nothing, so fake("echo") passes the mode alone.
ToolCommand fake(std::string mode, std::string arg = "") {
  ToolCommand command{FAKE_TOOL};
  command.arg(std::move(mode));
  if (!arg.empty()) command.arg(std::move(arg));
  return command;
}

TEST(RunToCompletion, ChildThatExitsWithoutReadingItsInputIsJudgedNormally) {
  // Far more than a pipe holds, so the writer really meets a closed pipe.
  RunResult result = run_to_completion(fake("exit", "7").stdin_bytes(std::string(8 << 20, 'x')));
  EXPECT_EQ(result.exit_code(), 7);
  EXPECT_EQ(result.out, "");
}

TEST(RunToCompletion, DrainsBothStreamsWhileTheChildReadsItsInputLate) {
  // 2 << 20 is 2 MiB written to each of stdout and stderr, alongside 3 << 20, 3 MiB, of input.
  constexpr std::size_t kFlood = 2 << 20;
  const std::string input(3 << 20, 'i');
  RunResult result = run_to_completion(fake("flood", std::to_string(kFlood)).stdin_bytes(input));
  ASSERT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.err, std::string(kFlood, 'e'));
  // stdout holds the flood and then the input count the child read, "read:3145728", so all 3 MiB
  // arrived.
  EXPECT_EQ(result.out, std::string(kFlood, 'o') + "read:" + std::to_string(input.size()));
}

TEST(RunToCompletion, ChildWithoutInputReadsEndOfInputAtOnce) {
  // Given no stdin bytes, the child reads end of input at once and echoes nothing.
  RunResult result = run_to_completion(fake("echo"));
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, "");
}

TEST(RunToCompletion, ChildKilledBySignalHasExitCodeMinusOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signals between processes: every process ends with an exit code";
#else
  RunResult result = run_to_completion(fake("kill-self"));
  EXPECT_EQ(result.exit_code(), -1);
  EXPECT_EQ(result.status.signal, SIGKILL);
  try {
    // check_exit_code compares the -1 of the kill with 0 and throws a CaseFailure that names both
    // sides.
    check_exit_code(result, 0, "setup should exit 0");
    FAIL() << "a killed child passed the exit-code check";
  } catch (const CaseFailure& failure) {
    EXPECT_STREQ(failure.what(), "assertion `left == right` failed: setup should exit 0\n  left: -1\n right: 0");
  }
#endif
}

TEST(RunToCompletion, ChildGetsDefaultSigpipeThoughWeIgnoreIt) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE: a write to a pipe nobody reads fails there, in every process";
#else
  // The fake tool writes "default" only when SIGPIPE has its default disposition in the child,
  // though this test program ignores it.
  EXPECT_EQ(run_to_completion(fake("sigpipe")).out, "default");
#endif
}

// The case fails with the step's text, and the record tells why the run has
// no outcome.
TEST(RunToCompletion, ProgramThatCannotStartIsAStepFailureWithTheStepText) {
#ifdef _WIN32
  // ERROR_PATH_NOT_FOUND: the folder is missing, before the file is looked for.
  const std::string why = std::system_category().message(3) + " (os error 3)";
#else
  const std::string why = "No such file or directory (os error 2)";
#endif
  Transcript transcript;
  {
    CaseScope scope(CaseContext{"a_case", transcript, "/k"});
    try {
      // The second argument is the step's text, which begins the failure message.
      run_to_completion(ToolCommand{"/nonexistent/kiv"}, "failed to run kiv list");
      FAIL() << "a missing program ran";
    } catch (const CaseFailure& failure) {
      EXPECT_EQ(failure.message(), "failed to run kiv list: " + why);
    }
  }
  const std::string shown = transcript.render();
  // The transcript records why the program could not be run, on a line of its own.
  EXPECT_NE(shown.find("\n    could not be run: " + why + "\n"), std::string::npos) << shown;
}

#ifndef _WIN32
// A tool that exits and leaves a process holding its output open: the record
// gives its exit when it came, and how long its output stayed open after;
// not the close of its output as its exit.
TEST(RunToCompletion, AnExitWhoseOutputStaysOpenIsRecordedWhenItComes) {
  Transcript transcript;
  {
    CaseScope scope(CaseContext{"a_case", transcript, "/k"});
    const RunResult result =
        run_to_completion(ToolCommand{"/bin/sh"}.arg("-c").arg("(sleep 2; echo late) & echo early; exit 3"));
    EXPECT_EQ(result.status.code, 3);
    // "late" is present, so stdout is read until the last process holding it closes it, not only
    // until the exit.
    EXPECT_EQ(result.out, "early\nlate\n");
  }
  const std::string shown = transcript.render();
  constexpr std::string_view kExit = "\n    exit code 3 after ";
  constexpr std::string_view kHeld = " ms; output held open by a process it left behind until ";
  const std::size_t exit = shown.find(kExit);
  const std::size_t held = shown.find(kHeld);
  ASSERT_NE(exit, std::string::npos) << shown;
  ASSERT_NE(held, std::string::npos) << shown;
  // stod reads the number that follows each marker, in milliseconds.
  const double exited_ms = std::stod(shown.substr(exit + kExit.size()));
  const double closed_ms = std::stod(shown.substr(held + kHeld.size()));
  EXPECT_GE(closed_ms, 2000) << shown;
  // For example, an exit after about 5 ms and a close after about 2005 ms pass: the exit must come
  // at least 1 s before the close.
  EXPECT_LT(exited_ms, closed_ms - 1000) << shown;
}
#endif

TEST(Environment, RemovedVariableIsMissingInTheChildOnly) {
  ASSERT_NE(std::getenv("PATH"), nullptr) << "the test needs PATH in its own environment";
  // env_remove changes only the child's environment; the check after the run shows PATH still set
  // here.
  RunResult result = run_to_completion(fake("env", "PATH").env_remove("PATH"));
  EXPECT_EQ(result.out, "unset");
  EXPECT_NE(std::getenv("PATH"), nullptr);
}

TEST(Environment, EditsApplyInOrder) {
  // Edits apply in order: set "a", remove, set "b" leaves "set:b"; without the last set the
  // variable stays removed.
  EXPECT_EQ(run_to_completion(fake("env", "KIVT").env("KIVT", "a").env_remove("KIVT").env("KIVT", "b")).out, "set:b");
  EXPECT_EQ(run_to_completion(fake("env", "KIVT").env("KIVT", "a").env_remove("KIVT")).out, "unset");
}

// What joins a home and ".vsk": the platform's own separator.
#ifdef _WIN32
const std::string kSeparator = "\\";
#else
const std::string kSeparator = "/";
#endif

TEST(Environment, HomeBindingsPointHomeUserProfileAndTheStoreAtTheHome) {
  const std::filesystem::path home = "/tmp/some home";
  // Three bindings, in order HOME, USERPROFILE and VSK_HOME.
  auto bindings = home_bindings(home);
  ASSERT_EQ(bindings.size(), 3U);
  EXPECT_EQ(bindings[0].name, "HOME");
  EXPECT_EQ(bindings[0].value, "/tmp/some home");
  EXPECT_EQ(bindings[1].name, "USERPROFILE");
  EXPECT_EQ(bindings[1].value, "/tmp/some home");
  EXPECT_EQ(bindings[2].name, "VSK_HOME");
  // VSK_HOME is the home joined with ".vsk" by the platform's separator.
  EXPECT_EQ(bindings[2].value, "/tmp/some home" + kSeparator + ".vsk");
}

TEST(Environment, HomeBindingsCarryNonAsciiPathsAsUtf8) {
  const std::string home = "/tmp/h\xC3\xA9me \xE2\x82\xAC";
  // The home is given as UTF-8 text, and each value must come back as exactly the same bytes.
  auto bindings = home_bindings(utf8_path(home));
  ASSERT_EQ(bindings.size(), 3U);
  EXPECT_EQ(bindings[0].value, home);
  EXPECT_EQ(bindings[1].value, home);
  EXPECT_EQ(bindings[2].value, home + kSeparator + ".vsk");
}

TEST(Environment, KivCmdRunsTheToolPathAsGivenWhileTheSettingsUseForwardSlashes) {
  const std::string tool = R"(Z:\work\build\kiv\kiv.exe)";
  SandboxHome home = setup_home_for(tool);
  // The program keeps its backslashes, while settings.json gets forward slashes.
  EXPECT_EQ(kiv_cmd(home).request().program, tool);
  EXPECT_EQ(read_whole_file(home.path() / ".claude" / "settings.json"),
            R"({"env":{"KIV":"Z:/work/build/kiv/kiv.exe","LIVE":"Z:/work/build/kiv/kiv.exe live"},"hooks":{}})");
}

TEST(Spawn, ConcurrentSpawnsLeakNoPipeEndIntoAnyChild) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot list a process's open handles as /proc/self/fd does; there the process "
                  "layer hands each child an explicit list of the handles it inherits, and tests that";
#else
  // Descriptors this test program inherited without close-on-exec reach every
  // child; a child spawned alone shows them. Any more is a leaked pipe end.
  const std::string alone = run_to_completion(fake("fds").stdin_bytes("x")).out;
  // rfind at position 0 checks that the listing begins with "0 1 2 ".
  ASSERT_EQ(alone.rfind("0 1 2 ", 0), 0U) << alone;
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 25;
  // One slot per run, 8 × 25 = 200 in all, at index t * 25 + r, so each thread writes only its own
  // elements and needs no lock.
  std::vector<std::string> listings(kThreads * kRunsPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsPerThread; ++r) {
        // Input keeps the child's stdin pipe alive while the others spawn.
        listings[t * kRunsPerThread + r] = run_to_completion(fake("fds").stdin_bytes("x")).out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Any listing that differs from the lone run's holds a descriptor a concurrent spawn let into
  // the child.
  for (const auto& listing : listings) EXPECT_EQ(listing, alone);
#endif
}

}  // namespace
}  // namespace native_kiv::support
