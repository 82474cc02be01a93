#include "param_name.h"
#include "process/stream_drain.h"
#include "support/background_poller.h"
#include "support/case_context.h"
#include "support/line_splitter.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"
#include "support/transcript.h"
#include "support/utf8_path.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace native_kiv::support {

namespace {

// In this test program the tool is the stand-in, so its first argument picks a mode.
BackgroundPoller start_fake(const SandboxHome& home, std::vector<std::string> args) {
  return BackgroundPoller(poller_request(FAKE_TOOL, home.path(), std::move(args)));
}

// Its end, seen by looking without blocking, giving up only far beyond any
// plausible delay.
process::ExitStatus ended(BackgroundPoller& poller) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (std::optional<process::ExitStatus> status = poller.try_wait()) return *status;
    if (std::chrono::steady_clock::now() >= give_up) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

TEST(PollerRequest, StartPollerRunsTheToolTheHomeIsSetUpFor) {
  SandboxHome home = setup_home_for(FAKE_TOOL);
  RunResult result = start_poller(home, {"exit", "3"}, "failed to spawn poll").collect("failed to wait for poll");
  EXPECT_EQ(result.exit_code(), 3);
}

TEST(BackgroundPoller, CollectDrainsHeavyOutputOnBothStreams) {
  constexpr std::size_t kEach = 3 << 20;
  SandboxHome home = setup_home_for("/k");
  RunResult result = start_fake(home, {"spew", std::to_string(kEach)}).collect("failed to wait for poll");
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, std::string(kEach, 'o'));
  EXPECT_EQ(result.err, std::string(kEach, 'e'));
}

TEST(BackgroundPoller, ItsOutputHasOneReaderForItsWholeLife) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"env", "VSK_HOME"});
  const std::string printed = "set:" + utf8_text(home.path() / ".vsk");
  // Asked for only once the poller has ended: its lines are there from its start.
  EXPECT_EQ(ended(poller).code, 0);
  const std::shared_ptr<const SharedText> lines = poller.lines();
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(poller.lines(), lines) << "a second reader of the same output";
  RunResult collected = std::move(poller).collect("failed to wait for poll");
  EXPECT_EQ(lines->snapshot(), printed + "\n");
  EXPECT_EQ(collected.exit_code(), 0);
  EXPECT_EQ(collected.out, printed) << "the lines and the collected output were read apart";
}

TEST(BackgroundPoller, TryWaitSeesARunningChildThenItsStatus) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"hold", utf8_text(home.path())});
  // It cannot end before it is told to.
  EXPECT_EQ(poller.try_wait(), std::nullopt);
  write_whole_file(home.path() / "go", "");
  EXPECT_EQ(ended(poller).code, 0);
  std::optional<process::ExitStatus> again = poller.try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->success());
}

TEST(BackgroundPoller, EndingAChildThatHasEndedKeepsItsStatus) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller reaped = start_fake(home, {"exit", "3"});
  EXPECT_EQ(ended(reaped).code, 3);
  reaped.end();
  EXPECT_EQ(reaped.try_wait(), (process::ExitStatus{3, 0})) << "ending it changed how it had ended";

  // Ended but not yet waited for: the end of its output shows it has gone.
  BackgroundPoller unreaped = start_fake(home, {"env", "HOME"});
  unreaped.lines_to_end();
  unreaped.end();
  EXPECT_EQ(unreaped.try_wait(), (process::ExitStatus{0, 0})) << "ending it changed how it had ended";
}

TEST(BackgroundPoller, EndKillsARunningChild) {
  SandboxHome home = setup_home_for("/k");
  BackgroundPoller poller = start_fake(home, {"hold", utf8_text(home.path())});
  poller.end();
  process::ExitStatus status = ended(poller);
#ifdef _WIN32
  // Windows has no signals: a terminated poller ends with exit code 1.
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.signal, 0);
#else
  EXPECT_EQ(status.code, -1);
  EXPECT_EQ(status.signal, SIGKILL);
#endif
}

TEST(BackgroundPoller, DroppingItNeitherEndsNorWaitsForTheChild) {
  SandboxHome home = setup_home_for("/k");
  {
    BackgroundPoller poller = start_fake(home, {"hold", utf8_text(home.path())});
    ASSERT_EQ(poller.try_wait(), std::nullopt);
  }
  // Dropped while the child waits for "go": a drop that waited would never
  // get here, and a child it killed could not answer with "done".
  write_whole_file(home.path() / "go", "");
  EXPECT_TRUE(appears(home.path() / "done")) << "the dropped child did not run on";
}

TEST(BackgroundPoller, BothStreamsAreDrainedWhileNobodyCollects) {
  // Far more than a pipe holds: a poller whose output nobody read would
  // block on it for ever, and never end.
  constexpr std::size_t kChatter = 1 << 20;
  SandboxHome home = setup_home_for("/k");
  for (const char* mode : {"spew-err", "spew"}) {
    BackgroundPoller poller = start_fake(home, {mode, std::to_string(kChatter)});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!poller.try_wait() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(poller.try_wait().has_value()) << mode << ": the poller stalled on its output";
    RunResult result = std::move(poller).collect("failed to wait for poll");
    EXPECT_EQ(result.err, std::string(kChatter, 'e')) << mode;
    if (std::string_view(mode) == "spew") {
      EXPECT_EQ(result.out, std::string(kChatter, 'o'));
    }
  }
}

TEST(BackgroundPoller, GoesIntoTheTranscriptInTheOrderStartedWithWhatWasRead) {
  SandboxHome home = setup_home_for("/k");
  Transcript transcript;
  {
    CaseScope scope(CaseContext{"a_case", transcript, "/k"});
    BackgroundPoller released = start_fake(home, {"hold", utf8_text(home.path())});
    BackgroundPoller killed = start_fake(home, {"kill-self"});
    BackgroundPoller read_elsewhere = start_fake(home, {"env", "HOME"});
    read_elsewhere.lines_to_end();
    start_fake(home, {"exit", "3"}).collect("failed to wait for poll");
    BackgroundPoller never_read = start_fake(home, {"env", "HOME"});
    ended(never_read);
    ended(read_elsewhere);
    ended(killed);
  }
  write_whole_file(home.path() / "go", "");
  // Seen to go before its home does: a child whose home went first would
  // wait for "go" to its own time limit, beyond the test.
  EXPECT_TRUE(appears(home.path() / "done")) << "the released child did not end";
  const std::string shown = transcript.render();
  EXPECT_NE(shown.find("(5 runs)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[1] (background) ") + FAKE_TOOL + " hold "), std::string::npos) << shown;
  EXPECT_NE(shown.find("still running when the case let it go"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("[2] (background) ") + FAKE_TOOL + " kill-self\n"), std::string::npos) << shown;
#ifdef _WIN32
  // Terminated, as Windows ends a process from outside: exit code 1.
  EXPECT_NE(shown.find("stdin: inherited\n    exit code 1, seen"), std::string::npos) << shown;
#else
  EXPECT_NE(shown.find("killed by signal 9 (exit code -1), seen"), std::string::npos) << shown;
#endif
  EXPECT_NE(shown.find(std::string("[3] (background) ") + FAKE_TOOL + " env HOME\n"), std::string::npos) << shown;
  const std::string home_bytes = "set:" + utf8_text(home.path());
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

// A send that finds no perch fails its case with the send's own message;
// the record says when the poller had not made its perch by then.
TEST(BackgroundPoller, ThePerchNotYetMadeWhenTheSendRunsIsNotedInTheRecordWithItsWindow) {
  SandboxHome home = setup_home_for("/k");
  const std::filesystem::path marker = home.path() / "perch" / "ready";
  Transcript transcript;
  {
    CaseScope scope(CaseContext{"a_case", transcript, "/k"});
    BackgroundPoller poller = start_fake(home, {"hold", utf8_text(home.path())});
    poller.note_if_not_ready(marker, "deliver", std::chrono::milliseconds(500));
    std::filesystem::create_directories(marker.parent_path());
    write_whole_file(marker, "");
    poller.note_if_not_ready(marker, "second send", std::chrono::milliseconds(500));
    poller.end();
  }
  const std::string shown = transcript.render();
  const std::string note = "\nnote: the background poller (hold " + utf8_text(home.path()) +
                           ") had not made its perch yet (no " + utf8_text(marker) + ") when the case's deliver ran, ";
  ASSERT_NE(shown.find(note), std::string::npos) << shown;
  EXPECT_NE(shown.find(" ms after the poller's start; a poller is given 500 ms to be ready\n", shown.find(note)),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("second send"), std::string::npos) << "the perch was made by then:\n" << shown;
}

using process::make_pipe;
using process::Pipe;
using process::UniqueHandle;

void write_all(const UniqueHandle& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
        << "write to the reader's pipe failed";
#else
    ssize_t n = ::write(pipe.get(), bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << "write to the reader's pipe failed";
#endif
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A pipe's read end read on a thread of its own into lines, as a poller's
// standard output is.
struct LinesOfPipe {
  explicit LinesOfPipe(UniqueHandle read_end) : drain(std::move(read_end), splitter) {}

  // Waits for the end of the stream; the lines, then whole.
  std::string to_end() {
    drain.finish();
    return lines->snapshot();
  }

  std::shared_ptr<SharedText> lines = std::make_shared<SharedText>();
  LineSplitter splitter{lines};
  process::StreamDrain drain;
};

// Everything the reader copies of `bytes`, written and then ended.
std::string copied(std::string_view bytes) {
  Pipe pipe = make_pipe();
  LinesOfPipe reader(std::move(pipe.read));
  write_all(pipe.write, bytes);
  pipe.write.reset();
  return reader.to_end();
}

struct CopyCase {
  const char* what;
  std::string bytes;
  std::string buffer;
};

class ReaderCopies : public testing::TestWithParam<CopyCase> {};

TEST_P(ReaderCopies, WholeLinesWithSingleLineFeeds) { EXPECT_EQ(copied(GetParam().bytes), GetParam().buffer); }

INSTANTIATE_TEST_SUITE_P(
    Streams, ReaderCopies,
    testing::Values(CopyCase{"nothing", "", ""}, CopyCase{"plain lines", "one\ntwo\n", "one\ntwo\n"},
                    CopyCase{"CRLF lines", "one\r\ntwo\r\n", "one\ntwo\n"},
                    CopyCase{"mixed endings", "a\nb\r\nc\n", "a\nb\nc\n"},
                    CopyCase{"last line without line feed", "first\nlast", "first\nlast\n"},
                    CopyCase{"lone carriage return at the end stays", "end\r", "end\r\n"},
                    CopyCase{"carriage return inside a line", "a\rb\n", "a\rb\n"},
                    CopyCase{"empty lines", "\n\r\n", "\n\n"},
                    CopyCase{"multi-byte text", "h\xC3\xA9llo \xF0\x9F\x98\x80\n", "h\xC3\xA9llo \xF0\x9F\x98\x80\n"},
                    CopyCase{"invalid line stops the copy", "ok\nbad \xFF byte\nlater REAL_MESSAGE\n", "ok\n"},
                    CopyCase{"encoded surrogate is invalid", "ok\n\xED\xA0\x80\nlater\n", "ok\n"},
                    CopyCase{"truncated sequence at the end", "ok\n\xE2\x82", "ok\n"},
                    CopyCase{"line longer than one read", std::string(100'000, 'x') + "\nend",
                             std::string(100'000, 'x') + "\nend\n"}),
    NamedAfterWhat());

// The reader: a thread of its own with the line splitter as its sink. The
// test keeps the name filters and reports have known it by.
TEST(ReaderThread, SnapshotsTakenWhileItCopiesHoldWholeLines) {
  Pipe pipe = make_pipe();
  LinesOfPipe reader(std::move(pipe.read));
  const std::shared_ptr<SharedText> buffer = reader.lines;
  std::thread writer([&pipe] {
    // Lines split across writes, so the reader sees partial lines arrive.
    for (int i = 0; i < 2000; ++i) {
      write_all(pipe.write, "line " + std::to_string(i));
      write_all(pipe.write, "\r\n");
    }
    pipe.write.reset();
  });
  std::vector<std::string> snapshots;
  for (int i = 0; i < 200; ++i) snapshots.push_back(buffer->snapshot());
  writer.join();
  const std::string whole = reader.to_end();
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(whole, expected);
  for (const std::string& snapshot : snapshots) {
    EXPECT_EQ(whole.compare(0, snapshot.size(), snapshot), 0) << "a snapshot is not a prefix of the output";
    EXPECT_TRUE(snapshot.empty() || snapshot.back() == '\n') << "a snapshot ends inside a line";
  }
}

}  // namespace

}  // namespace native_kiv::support
