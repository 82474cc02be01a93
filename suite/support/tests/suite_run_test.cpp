#include "support/background_poller.h"
#include "support/sandbox_home.h"
#include "support/suite_run.h"
#include "support/transcript.h"
#include "support/utf8_path.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

namespace native_kiv::support {
namespace {

// Windows deletes no directory that a process works in, nor a file a process
// holds open, so the home of a case whose poller was dropped while running
// cannot go with its case there; the run ends its processes first and then
// removes what its homes left.
TEST(SuiteRun, HomeADroppedPollerStillWorkedInGoesOnceTheRunHasEndedIt) {
  std::filesystem::path path;
  bool left_when_its_case_ended = false;
  {
    SuiteRun run(FAKE_TOOL);
    Transcript transcript;
    CaseScope scope(run.context_for("a_case", transcript));
    {
      SandboxHome home = setup_home();
      path = home.path();
      process::SpawnRequest request = poller_request(FAKE_TOOL, path, {"hold", utf8_text(path)});
      request.working_directory = path;
      BackgroundPoller poller(request);
      ASSERT_EQ(poller.try_wait(), std::nullopt);
    }
    left_when_its_case_ended = std::filesystem::exists(path);
  }
#ifdef _WIN32
  EXPECT_TRUE(left_when_its_case_ended) << "Windows removed a directory a process worked in";
#else
  EXPECT_FALSE(left_when_its_case_ended);
#endif
  EXPECT_FALSE(std::filesystem::exists(path));
}

#ifndef _WIN32
// The handler's signals stay blocked while the run ends, so that its clean-up
// is never cut short; one that comes meanwhile, or after, must still end the
// program by that signal, not stay pending while it exits 0.
TEST(SuiteRunDeathTest, AnInterruptThatComesAsTheRunEndsEndsTheProgramByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { SuiteRun run(FAKE_TOOL); }
        ::kill(::getpid(), SIGTERM);
        std::exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}
#endif

}  // namespace
}  // namespace native_kiv::support
