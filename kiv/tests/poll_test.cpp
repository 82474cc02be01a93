#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kiv::test_support::CapturedProcess;
using kiv::test_support::Frame;
using kiv::test_support::inbox_emptied;
using kiv::test_support::Sandbox;
using kiv::test_support::kPatience;
using kiv::test_support::parse_frames;
using kiv::test_support::run_kiv;
using kiv::test_support::start_kiv;

// Waits until the poller has its watch in place.
void await_polling(CapturedProcess& poller, const std::string& id) {
  ASSERT_TRUE(poller.await_err("POLLING:" + id, kPatience)) << poller.err();
}

TEST(Poll, AWaitingPollerReceivesAMessageAndOnceMeansOneWake) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "p2ptest", "--setup", "--once"});
  await_polling(*poller, "p2ptest");
  const auto sent = run_kiv(sandbox, {"deliver", "p2ptest", "sender"}, {.input = "hello via tcp\n"});
  EXPECT_THAT(sent.err, HasSubstr("SENT:p2ptest"));
  const auto polled = poller->finish();
  EXPECT_EQ(polled.exit_code(), 0);
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"sender", "hello via tcp\n"}));
}

TEST(Poll, StoredMessagesGoOutOldestFirst) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "spooltest"}).exit_code(), 0);
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_EQ(run_kiv(sandbox, {"send", "spooltest", "sender2"}, {.input = body}).exit_code(), 0);
  }
  const auto polled = run_kiv(sandbox, {"poll", "spooltest", "--once"});
  EXPECT_EQ(polled.exit_code(), 0);
  EXPECT_THAT(parse_frames(polled.out),
              ElementsAre(Frame{"sender2", "one"}, Frame{"sender2", "two"}, Frame{"sender2", "three"}));
  EXPECT_THAT(polled.out, HasSubstr("__REPLY_TO__:sender2\n"));
}

TEST(Poll, DeferredMessagesWakeNobodyAndRideAlongWithTheNextWake) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "parent", "--setup", "--once"});
  await_polling(*poller, "parent");
  const auto deferred = run_kiv(sandbox, {"send", "parent", "notifier", "--deferred"}, {.input = "DEFERRED_NOTICE\n"});
  ASSERT_EQ(deferred.exit_code(), 0);
  EXPECT_THAT(deferred.err, HasSubstr("DEFERRED:parent"));

  // A correct poller never ends here; the quiet period only gives a wrong one
  // the chance to show itself, so its length cannot make the test flaky.
  EXPECT_FALSE(poller->pump_until([&] { return !poller->out().empty(); }, std::chrono::milliseconds(500)));

  ASSERT_EQ(run_kiv(sandbox, {"send", "parent", "notifier"}, {.input = "REAL_MESSAGE\n"}).exit_code(), 0);
  const auto polled = poller->finish();
  EXPECT_EQ(polled.exit_code(), 0);
  // One --once run handed out both: the deferred message did not end it.
  EXPECT_THAT(parse_frames(polled.out),
              ElementsAre(Frame{"notifier", "DEFERRED_NOTICE\n"}, Frame{"notifier", "REAL_MESSAGE\n"}));
}

TEST(Poll, StopEndsARunningPoller) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "watched", "--setup"});
  await_polling(*poller, "watched");
  const auto stopped = run_kiv(sandbox, {"stop", "watched"});
  EXPECT_THAT(stopped.err, HasSubstr("STOPPED:watched"));
  const auto polled = poller->finish();
  EXPECT_EQ(polled.exit_code(), 1);
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:watched"));
  EXPECT_THAT(polled.out, IsEmpty());
}

TEST(Poll, APollerDeletesTemporaryFilesOnlyOnceTheyAreStale) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "tidy"}).exit_code(), 0);
  const auto tmp = sandbox.perch("tidy") / "tmp";
  for (const char* name : {"stale", "fresh"}) std::ofstream(tmp / name) << "half a message";
  std::filesystem::last_write_time(tmp / "stale",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_EQ(run_kiv(sandbox, {"send", "tidy", "me"}, {.input = "hi"}).exit_code(), 0);

  const auto polled = run_kiv(sandbox, {"poll", "tidy", "--once"});
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"me", "hi"}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "stale"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "fresh"));
}

// Ends the poller if it has not ended within the bound, so that a poller
// that would wait for ever fails the test instead of hanging it.
kiv::test_support::CapturedRun finish_within(CapturedProcess& poller, std::chrono::milliseconds bound) {
  poller.pump_until([] { return false; }, bound);
  if (!poller.ended()) poller.kill_outright();
  return poller.finish();
}

// A poller busy writing a large frame while its perch is stopped and set up
// anew goes on with the perch it started with, which is gone: none of the
// new perch's messages reach it.
TEST(Poll, APollerNeverServesAPerchSetUpAnewUnderItsId) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "bob", "--setup"});
  await_polling(*poller, "bob");
  // Far more than a pipe holds: the poller blocks in the write, as nobody
  // reads its output until the end.
  const std::string large(1 << 20, 'L');
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = large}).exit_code(), 0);
  ASSERT_TRUE(inbox_emptied(sandbox, "bob"));

  ASSERT_EQ(run_kiv(sandbox, {"stop", "bob"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  std::filesystem::create_directory(sandbox.perch("bob") / "last");  // as a poller of the new perch leaves it
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "carol"}, {.input = "for the new perch"}).exit_code(), 0);

  const auto old_poller = finish_within(*poller, kiv::test_support::kHangBound);
  EXPECT_EQ(old_poller.exit_code(), 1);
  EXPECT_THAT(old_poller.err, HasSubstr("PERCH_GONE:bob"));
  EXPECT_THAT(parse_frames(old_poller.out), ElementsAre(Frame{"alice", large}));
  EXPECT_THAT(
      parse_frames(
          kiv::test_support::run_kiv_within(sandbox, {"poll", "bob", "--once"}, kiv::test_support::kHangBound).out),
      ElementsAre(Frame{"carol", "for the new perch"}));
}

// A stop that was killed after taking the perch out of sight, before
// deleting anything, still ends the perch's poller.
TEST(Poll, APerchRenamedAwayEndsItsPoller) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "bob", "--setup"});
  await_polling(*poller, "bob");
  // Once it has handed out a message, the poller is past its first look at
  // the inbox and waits for a wake.
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = "hello"}).exit_code(), 0);
  ASSERT_TRUE(poller->pump_until([&] { return parse_frames(poller->out()).size() == 1; }, kPatience));
  std::filesystem::rename(sandbox.perch("bob"), sandbox.store() / "kivery" / ".interrupted.gone");
  const auto polled = finish_within(*poller, kiv::test_support::kHangBound);
  EXPECT_EQ(polled.exit_code(), 1);
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:bob"));
}

// Removing last/ under a running poller does not stop it handing out.
TEST(Poll, APollerWhoseLastDirectoryWasRemovedGoesOnHandingOut) {
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "bob", "--setup", "--once"});
  await_polling(*poller, "bob");
  std::filesystem::remove_all(sandbox.perch("bob") / "last");
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = "still here"}).exit_code(), 0);
  const auto polled = finish_within(*poller, kiv::test_support::kHangBound);
  EXPECT_EQ(polled.exit_code(), 0) << polled.err;
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"alice", "still here"}));
  EXPECT_TRUE(std::filesystem::exists(sandbox.perch("bob") / "last" / "alice"));
}

// A waiting poller does not even list its deferred messages until an
// ordinary one comes, so that a backlog of them costs a wait nothing: here
// deferred/ is a file, which a poller that looked would fail on at once.
TEST(Poll, AWaitingPollerLeavesItsDeferredMessagesAlone) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  std::ofstream(sandbox.perch("bob") / "deferred") << "not a directory";
  auto poller = start_kiv(sandbox, {"poll", "bob"});
  await_polling(*poller, "bob");
  // A correct poller never ends here; the quiet period only gives a wrong one
  // the chance to show itself, so its length cannot make the test flaky.
  EXPECT_FALSE(poller->pump_until([&] { return poller->ended(); }, std::chrono::milliseconds(1000))) << poller->err();
  ASSERT_EQ(run_kiv(sandbox, {"stop", "bob"}).exit_code(), 0);
  const auto polled = finish_within(*poller, kiv::test_support::kHangBound);
  EXPECT_EQ(polled.exit_code(), 1);
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:bob"));
}

// How often `part` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A poller whose standard error stays full for a while in the middle of a
// batch (a slow agent host, a terminal held with Ctrl-S) says everything it
// had to say once it is read again: every warning, and its final token.
TEST(Poll, APollersStatusLinesSurviveAStandardErrorHeldFull) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  // Each is set aside with a warning of its own, in the batch of the first
  // look: together far more than a pipe holds.
  constexpr std::size_t kUnreadable = 2000;
  for (std::size_t i = 0; i < kUnreadable; ++i) {
    std::ofstream(sandbox.perch("bob") / "inbox" / ("unreadable-" + std::to_string(i))) << "not a message";
  }
  auto poller = start_kiv(sandbox, {"poll", "bob"});
  await_polling(*poller, "bob");
  // Nobody reads for well over the interval of the poller's interrupts. A
  // correct poller never ends here, so the length of this cannot make the
  // test flaky.
  EXPECT_FALSE(poller->await_end_unread(std::chrono::milliseconds(1500)));
  const auto rejected = sandbox.perch("bob") / "rejected";
  EXPECT_LT(kiv::test_support::names_in(rejected).size(), kUnreadable)
      << "the poller went on past warnings it could not have written";

  ASSERT_TRUE(
      poller->pump_until([&] { return kiv::test_support::names_in(rejected).size() == kUnreadable; }, kPatience));
  ASSERT_EQ(run_kiv(sandbox, {"stop", "bob"}).exit_code(), 0);
  const auto polled = finish_within(*poller, kiv::test_support::kHangBound);
  EXPECT_EQ(polled.exit_code(), 1);
  EXPECT_EQ(occurrences(polled.err, "kiv: warning: set aside unreadable message file"), kUnreadable);
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:bob"));
}

TEST(Poll, PollingAPerchThatDoesNotExistFails) {
  const Sandbox sandbox;
  const auto polled = run_kiv(sandbox, {"poll", "ghost", "--once"});
  EXPECT_EQ(polled.exit_code(), 1);
  EXPECT_THAT(polled.err, HasSubstr("NO_PERCH:ghost"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.store()));
}

}  // namespace
