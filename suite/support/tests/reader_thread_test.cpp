/*
 * Checks ReaderThread, which copies what arrives on a pipe into a SharedOutputBuffer: CRLF becomes
 * LF, a missing final line feed is added, and the copy stops before the first line that is not
 * valid UTF-8. Each test makes a close-on-exec pipe, gives its read end to the reader, writes
 * through the other end and closes it so the reader sees end of input. Further tests check that
 * snapshots taken mid-copy are prefixes of the whole that end at a line boundary, and that a
 * reader dropped unjoined keeps its share of the buffer until its input ends.
 */
#include "param_name.h"
#include "support/reader_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace native_kiv::support {
namespace {

using process::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these pipe ends from being inherited by any program started by exec while the
  // test runs.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered; the loop drops what was written and writes the
    // rest.
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    // As a fatal gtest assertion in a void helper, a failure here returns from write_all only, not
    // from the test.
    ASSERT_GT(n, 0) << "write to the reader's pipe failed";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the reader copies of `bytes`, written and then ended.
std::string copied(std::string_view bytes) {
  Pipe pipe = make_pipe();
  auto buffer = std::make_shared<SharedOutputBuffer>();
  ReaderThread reader(std::move(pipe.read), buffer);
  write_all(pipe.write, bytes);
  // Closing the write end is what lets the reader reach end of input; without it the join below
  // would wait forever.
  pipe.write.reset();
  // Joined before the snapshot, so the buffer holds everything the reader copied.
  reader.join();
  return buffer->snapshot();
}

// One row: what names the row through NamedAfterWhat, bytes is what is written into the pipe, and
// buffer is what the reader must leave in its buffer.
struct CopyCase {
  const char* what;
  std::string bytes;
  std::string buffer;
};

class ReaderCopies : public testing::TestWithParam<CopyCase> {};

TEST_P(ReaderCopies, WholeLinesWithSingleLineFeeds) { EXPECT_EQ(copied(GetParam().bytes), GetParam().buffer); }

// Traced through the rows: "first\nlast" gains a final line feed as "first\nlast\n"; in "ok\nbad
// \xFF byte\n..." the second line is invalid, so only "ok\n" is kept and nothing after it, not
// even the valid "later" line.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReaderCopies,
    testing::Values(CopyCase{"nothing", "", ""},
                    CopyCase{"plain lines", "one\ntwo\n", "one\ntwo\n"},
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

TEST(ReaderThread, SnapshotsTakenWhileItCopiesHoldWholeLines) {
  Pipe pipe = make_pipe();
  auto buffer = std::make_shared<SharedOutputBuffer>();
  ReaderThread reader(std::move(pipe.read), buffer);
  // Writing runs on its own thread, so the snapshots below are taken while the reader is still
  // copying.
  std::thread writer([&pipe] {
    // Lines split across writes, so the reader sees partial lines arrive.
    for (int i = 0; i < 2000; ++i) {
      // Each line goes in two writes, text then "\r\n", so the reader often holds a line without
      // its ending.
      write_all(pipe.write, "line " + std::to_string(i));
      write_all(pipe.write, "\r\n");
    }
    pipe.write.reset();
  });
  std::vector<std::string> snapshots;
  for (int i = 0; i < 200; ++i) snapshots.push_back(buffer->snapshot());
  writer.join();
  reader.join();
  const std::string whole = buffer->snapshot();
  std::string expected;
  // Each "line i\r\n" written is expected back as "line i\n".
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(whole, expected);
  for (const std::string& snapshot : snapshots) {
    // A snapshot must match the start of the final output exactly, so nothing copied is ever
    // rewritten or reordered.
    EXPECT_EQ(whole.compare(0, snapshot.size(), snapshot), 0) << "a snapshot is not a prefix of the output";
    EXPECT_TRUE(snapshot.empty() || snapshot.back() == '\n') << "a snapshot ends inside a line";
  }
}

TEST(ReaderThread, DroppedUnjoinedItRunsOnAndEndsWithItsInput) {
  Pipe pipe = make_pipe();
  auto buffer = std::make_shared<SharedOutputBuffer>();
  // The weak pointer watches the buffer without owning it; once the buffer was moved into the
  // reader, only the reader's thread keeps it alive.
  std::weak_ptr<SharedOutputBuffer> watched = buffer;
  { ReaderThread reader(std::move(pipe.read), std::move(buffer)); }
  // Blocked on a pipe that is still open, the thread cannot have ended yet.
  EXPECT_FALSE(watched.expired()) << "the thread let go of the buffer before its input ended";
  // Written after the ReaderThread object is gone; the thread must still read it and reach end of
  // input when the write end closes below.
  write_all(pipe.write, "after its owner left\n");
  pipe.write.reset();
  // A bound against hanging the test run, far beyond any plausible delay.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms until the thread drops its share or 60 s pass.
  while (!watched.expired() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watched.expired()) << "the thread never let go of its share of the buffer";
}

}  // namespace
}  // namespace native_kiv::support
