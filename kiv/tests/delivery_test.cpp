#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "resource_limit.h"
#endif
#include "formats.h"
#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::Frame;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::RunOptions;
using kiv::test_support::parse_frames;
using kiv::test_support::PausePoint;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_paused_kiv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string every_byte_value(int times) {
  std::string bytes;
  for (int round = 0; round < times; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// Refused messages leave no trace: nothing waiting and no temporary file.
void expect_nothing_stored(const Sandbox& sandbox, const std::string& id) {
  EXPECT_THAT(names_in(sandbox.perch(id) / "inbox"), IsEmpty());
  EXPECT_THAT(names_in(sandbox.perch(id) / "deferred"), IsEmpty());
  EXPECT_THAT(names_in(sandbox.perch(id) / "tmp"), IsEmpty());
}

TEST(Delivery, BodiesRoundTripByteForByte) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recvr"}).exit_code(), 0);
  for (const std::string& body : std::vector<std::string>{
           every_byte_value(3),
           std::string(1000, '\0'),
           std::string("no final line feed"),
           std::string("\n"),
           std::string(),
           std::string(kiv::kMaxBodyBytes, 'z'),
       }) {
    const auto sent = run_kiv(sandbox, {"deliver", "recvr", "senderid"}, {.input = body});
    ASSERT_EQ(sent.exit_code(), 0) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("SENT:recvr"));
    const auto polled = run_kiv(sandbox, {"poll", "recvr", "--once"});
    ASSERT_EQ(polled.exit_code(), 0) << polled.err;
    EXPECT_TRUE((parse_frames(polled.out) == std::vector<Frame>{{"senderid", body}})) << "body of " << body.size();
  }
}

TEST(Delivery, AMessageForNobodyIsRefusedWithoutCreatingAnything) {
  const Sandbox sandbox;
  const auto sent = run_kiv(sandbox, {"deliver", "nosuchid", "fromid"}, {.input = "msg\n"});
  EXPECT_EQ(sent.exit_code(), 1);
  EXPECT_THAT(sent.err, HasSubstr("NO_PERCH:nosuchid"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.store()));
}

struct RefusedSend {
  std::string what;
  RunOptions options;
  std::optional<std::uint64_t> file_size_limit;
  std::string reason;
};

// A body past the cap, a standard input that cannot be read, a disk that
// takes no more bytes: the send fails, says why, and stores nothing.
TEST(Delivery, RefusedSendsLeaveNothingBehind) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recvr"}).exit_code(), 0);
  const std::vector<RefusedSend> cases = {
      {"past the cap", {.input = std::string(kiv::kMaxBodyBytes + 1, 'z')}, std::nullopt, "TOO_LARGE"},
      {"no standard input", {.close_stdin = true}, std::nullopt, "cannot read the message body"},
#ifndef _WIN32
      // Windows has no file size limit that a child inherits.
      {"full disk", {.input = std::string(64 * 1024, 'x')}, 4096, "cannot store the message"},
#endif
  };
  for (const auto& c : cases) {
    const auto sent = [&] {
#ifndef _WIN32
      const kiv::test_support::ScopedResourceLimit limit(RLIMIT_FSIZE, c.file_size_limit);
#endif
      return run_kiv(sandbox, {"send", "recvr", "me"}, c.options);
    }();
    EXPECT_EQ(sent.exit_code(), 1) << c.what;
    EXPECT_THAT(sent.err, HasSubstr(c.reason));
    EXPECT_THAT(sent.err, Not(HasSubstr("SENT:")));
    expect_nothing_stored(sandbox, "recvr");
  }
}

TEST(Delivery, ReplyAnswersAWaitingMessageAndOnlyThat) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "replier"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "target"}).exit_code(), 0);

  const auto unprompted = run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "too early\n"});
  EXPECT_EQ(unprompted.exit_code(), 1);
  EXPECT_THAT(unprompted.err, HasSubstr("NO_MESSAGES:target"));

  ASSERT_EQ(run_kiv(sandbox, {"deliver", "replier", "target"}, {.input = "original message\n"}).exit_code(), 0);
  const auto replied = run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "reply body\n"});
  EXPECT_EQ(replied.exit_code(), 0);
  EXPECT_THAT(replied.err, HasSubstr("REPLIED:target"));

  // Once handed out, the message can still be answered.
  ASSERT_EQ(run_kiv(sandbox, {"poll", "replier", "--once"}).exit_code(), 0);
  EXPECT_EQ(run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "again\n"}).exit_code(), 0);

  const auto answers = run_kiv(sandbox, {"poll", "target", "--once"});
  EXPECT_THAT(parse_frames(answers.out), ElementsAre(Frame{"replier", "reply body\n"}, Frame{"replier", "again\n"}));
}

// A message can be answered the moment its frame is being handed out, and
// before the poller has filed it as the last one from its sender: a reader
// may answer as soon as it has the frame.
TEST(Delivery, ReplyAnswersAMessageWhileItIsHandedOut) {
  // Moments of the hand-out: claimed, its frame not yet written; its frame
  // written, the message not yet filed.
  for (const char* moment : {"message-claimed", "frame-written"}) {
    SCOPED_TRACE(moment);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "target"}).exit_code(), 0);
    PausePoint pause(sandbox, moment);
    auto poller = start_paused_kiv(sandbox, {"poll", "replier", "--setup", "--once"}, pause);
    ASSERT_TRUE(poller->await_err("POLLING:replier", kPatience)) << poller->err();
    ASSERT_EQ(run_kiv(sandbox, {"deliver", "replier", "target"}, {.input = "question\n"}).exit_code(), 0);
    ASSERT_TRUE(pause.await_reached(*poller, kPatience)) << poller->err();

    const auto replied = run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "answer\n"});
    EXPECT_EQ(replied.exit_code(), 0) << replied.err;
    EXPECT_THAT(replied.err, HasSubstr("REPLIED:target"));
    pause.release();
    EXPECT_THAT(parse_frames(poller->finish().out), ElementsAre(Frame{"target", "question\n"}));
  }
}

}  // namespace
