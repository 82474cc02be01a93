#include "support/background_poller.h"
#include "support/case_context.h"
#include "support/kiv_bin.h"
#include "support/reader_thread.h"
#include "support/sandbox_home.h"
#include "support/tool_command.h"
#include "support/transcript.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

namespace native_kiv::support {
namespace {

// In this test program the tool is the stand-in, so its first argument picks a mode.
BackgroundPoller start_fake(const SandboxHome& home, std::vector<std::string> args) {
  return BackgroundPoller(poller_request(home.path(), std::move(args)));
}

std::string read_to_end(const process::UniqueFd& fd) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Waits for `path` to appear, giving up only far beyond any plausible delay.
bool appears(const std::filesystem::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PollerRequest, RunsTheToolInTheHomeWithOurStandardInput) {
  process::SpawnRequest request = poller_request("/tmp/some home", {"poll", "p2ptest", "--once"});
  EXPECT_EQ(request.program, kKivBin);
  EXPECT_EQ(request.args, (std::vector<std::string>{"poll", "p2ptest", "--once"}));
  EXPECT_FALSE(request.pipe_stdin);
  auto bindings = home_bindings("/tmp/some home");
  ASSERT_EQ(request.env_edits.size(), bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    EXPECT_EQ(request.env_edits[i].name, bindings[i].name);
    EXPECT_EQ(request.env_edits[i].value, bindings[i].value);
  }
}

TEST(BackgroundPoller, CollectDrainsHeavyOutputOnBothStreams) {
  constexpr std::size_t kEach = 3 << 20;
  SandboxHome home = setup_home_for("/k");
  RunResult result = start_fake(home, {"spew", std::to_string(kEach)}).collect("failed to wait for poll");
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, std::string(kEach, 'o'));
  EXPECT_EQ(result.err, std::string(kEach, 'e'));
}

TEST(BackgroundPoller, TakenOutputGoesToItsNewOwnerOnce) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"env", "VSK_HOME"});
  PollerOutput output = poller.take_output();
  ASSERT_TRUE(output.valid());
  EXPECT_FALSE(poller.take_output().valid());
  EXPECT_EQ(read_to_end(output.stream), "set:" + (home.path() / ".vsk").string());
  RunResult rest = std::move(poller).collect("failed to wait for poll");
  EXPECT_EQ(rest.exit_code(), 0);
  EXPECT_EQ(rest.out, "");
}

TEST(BackgroundPoller, TryWaitSeesARunningChildThenItsStatus) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"hold", home.path().string()});
  // It cannot end before it is told to.
  EXPECT_EQ(poller.try_wait(), std::nullopt);
  write_whole_file(home.path() / "go", "");
  EXPECT_EQ(poller.wait().code, 0);
  std::optional<process::ExitStatus> ended = poller.try_wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success());
}

TEST(BackgroundPoller, KillingAChildThatHasEndedIsNotAnError) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller reaped = start_fake(home, {"exit", "3"});
  EXPECT_EQ(reaped.wait().code, 3);
  EXPECT_NO_THROW(reaped.kill());

  // Ended but not yet waited for: the end of its output shows it has gone.
  BackgroundPoller unreaped = start_fake(home, {"env", "HOME"});
  read_to_end(unreaped.take_output().stream);
  EXPECT_NO_THROW(unreaped.kill());
  EXPECT_NO_THROW(unreaped.wait());
}

TEST(BackgroundPoller, KillEndsARunningChildBySignal) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"hold", home.path().string()});
  poller.kill();
  process::ExitStatus status = poller.wait();
  EXPECT_EQ(status.code, -1);
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST(BackgroundPoller, ReleaseNeitherKillsNorWaitsForTheChild) {
  SandboxHome home = setup_home_for("/k");
  {
    BackgroundPoller poller = start_fake(home, {"hold", home.path().string()});
    ASSERT_EQ(poller.try_wait(), std::nullopt);
  }
  // Released while the child waits for "go": a release that waited would
  // never get here, and a child it killed could not answer with "done".
  write_whole_file(home.path() / "go", "");
  EXPECT_TRUE(appears(home.path() / "done")) << "the released child did not run on";
}

TEST(BackgroundPoller, StandardErrorIsDrainedWhileNobodyCollects) {
  // Far more than a pipe holds: a poller whose standard error nobody read
  // would block on it for ever, and never end.
  constexpr std::size_t kChatter = 1 << 20;
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"spew-err", std::to_string(kChatter)});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!poller.try_wait() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(poller.try_wait().has_value()) << "the poller stalled on its standard error";
  RunResult result = std::move(poller).collect("failed to wait for poll");
  EXPECT_EQ(result.err, std::string(kChatter, 'e'));
}

TEST(BackgroundPoller, GoesIntoTheTranscriptInTheOrderStartedWithWhatWasRead) {
  SandboxHome home = setup_home_for("/k");
  Transcript transcript;
  {
    CaseScope scope(CaseContext{"a_case", transcript});
    BackgroundPoller released = start_fake(home, {"hold", home.path().string()});
    BackgroundPoller killed = start_fake(home, {"kill-self"});
    BackgroundPoller read_elsewhere = start_fake(home, {"env", "HOME"});
    PollerOutput output = read_elsewhere.take_output();
    auto buffer = std::make_shared<SharedOutputBuffer>();
    ReaderThread reader(std::move(output.stream), buffer, output.log);
    reader.join();
    start_fake(home, {"exit", "3"}).collect("failed to wait for poll");
    BackgroundPoller never_read = start_fake(home, {"env", "HOME"});
    never_read.wait();
    read_elsewhere.wait();
    killed.wait();
  }
  write_whole_file(home.path() / "go", "");
  const std::string shown = transcript.render();
  EXPECT_NE(shown.find("(5 runs)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[1] (background) ") + FAKE_TOOL + " hold "), std::string::npos) << shown;
  EXPECT_NE(shown.find("still running when the case let it go"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[2] (background) ") + FAKE_TOOL + " kill-self\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("killed by signal 9 (exit code -1), seen"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[3] (background) ") + FAKE_TOOL + " env HOME\n"), std::string::npos) << shown;
  const std::string home_bytes = "set:" + home.path().string();
  EXPECT_NE(shown.find("stdout: " + std::to_string(home_bytes.size()) + " bytes"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[4] (background) ") + FAKE_TOOL + " exit 3\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("stdin: inherited\n    exit code 3, seen"), std::string::npos) << shown;
  // Printed while the case ran, and read by nobody before its release.
  const std::string never_read = std::string("[5] (background) ") + FAKE_TOOL + " env HOME\n";
  ASSERT_NE(shown.find(never_read), std::string::npos) << shown;
  EXPECT_NE(shown.find("stdout: " + std::to_string(home_bytes.size()) + " bytes", shown.find(never_read)),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace native_kiv::support
