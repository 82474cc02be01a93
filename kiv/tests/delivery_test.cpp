#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "message.h"
#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::testing::Frame;
using kiv::testing::parse_frames;
using kiv::testing::run_kiv;
using kiv::testing::Sandbox;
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

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Refused messages leave no trace: nothing waiting and no temporary file.
void expect_nothing_stored(const Sandbox& sandbox, const std::string& id) {
  EXPECT_THAT(names_in(sandbox.perch(id) / "inbox"), IsEmpty());
  EXPECT_THAT(names_in(sandbox.perch(id) / "deferred"), IsEmpty());
  EXPECT_THAT(names_in(sandbox.perch(id) / "tmp"), IsEmpty());
}

TEST(Delivery, BodiesRoundTripByteForByte) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recvr"}).exit_code, 0);
  for (const std::string& body : std::vector<std::string>{
           every_byte_value(3),
           std::string(1000, '\0'),
           std::string("no final line feed"),
           std::string("\n"),
           std::string(),
           std::string(kiv::kMaxBodyBytes, 'z'),
       }) {
    const auto sent = run_kiv(sandbox, {"deliver", "recvr", "senderid"}, {.input = body});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("SENT:recvr"));
    const auto polled = run_kiv(sandbox, {"poll", "recvr", "--once"});
    ASSERT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE((parse_frames(polled.out) == std::vector<Frame>{{"senderid", body}})) << "body of " << body.size();
  }
}

TEST(Delivery, ABodyPastTheCapIsRefusedAndNothingIsStored) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recvr"}).exit_code, 0);
  const auto sent = run_kiv(sandbox, {"deliver", "recvr", "senderid"}, {.input = std::string(kiv::kMaxBodyBytes + 1, 'z')});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_THAT(sent.err, HasSubstr("TOO_LARGE"));
  EXPECT_THAT(sent.err, Not(HasSubstr("SENT:")));
  expect_nothing_stored(sandbox, "recvr");
}

TEST(Delivery, AMessageForNobodyIsRefusedWithoutCreatingAnything) {
  const Sandbox sandbox;
  const auto sent = run_kiv(sandbox, {"deliver", "nosuchid", "fromid"}, {.input = "msg\n"});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_THAT(sent.err, HasSubstr("NO_PERCH:nosuchid"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.store()));
}

// A standard input that cannot be read, or a disk that takes no more bytes
// (here: a file size limit), ends the send with an error and no message.
TEST(Delivery, UnreadableInputOrAFullDiskStoresNothing) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recvr"}).exit_code, 0);

  const auto no_stdin = run_kiv(sandbox, {"send", "recvr", "me"}, {.close_stdin = true});
  EXPECT_EQ(no_stdin.exit_code, 1);
  EXPECT_THAT(no_stdin.err, HasSubstr("cannot read the message body"));
  expect_nothing_stored(sandbox, "recvr");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto full = run_kiv(sandbox, {"send", "recvr", "me"}, {.input = std::string(64 * 1024, 'x')});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot store the message"));
  EXPECT_THAT(full.err, Not(HasSubstr("SENT:")));
  expect_nothing_stored(sandbox, "recvr");
}

TEST(Delivery, ReplyAnswersAWaitingMessageAndOnlyThat) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "replier"}).exit_code, 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "target"}).exit_code, 0);

  const auto unprompted = run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "too early\n"});
  EXPECT_EQ(unprompted.exit_code, 1);
  EXPECT_THAT(unprompted.err, HasSubstr("NO_MESSAGES:target"));

  ASSERT_EQ(run_kiv(sandbox, {"deliver", "replier", "target"}, {.input = "original message\n"}).exit_code, 0);
  const auto replied = run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "reply body\n"});
  EXPECT_EQ(replied.exit_code, 0);
  EXPECT_THAT(replied.err, HasSubstr("REPLIED:target"));

  // Once handed out, the message can still be answered.
  ASSERT_EQ(run_kiv(sandbox, {"poll", "replier", "--once"}).exit_code, 0);
  EXPECT_EQ(run_kiv(sandbox, {"reply", "target", "replier"}, {.input = "again\n"}).exit_code, 0);

  const auto answers = run_kiv(sandbox, {"poll", "target", "--once"});
  EXPECT_THAT(parse_frames(answers.out), ElementsAre(Frame{"replier", "reply body\n"}, Frame{"replier", "again\n"}));
}

}  // namespace
