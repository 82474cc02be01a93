// A perch removed while others use it: a message stored as the perch is
// stopped is either in a perch someone reads or reported not delivered; the
// removal itself finishes whatever others do to the tree meanwhile; and a
// perch a poller still uses is not removed at the end of a session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "poll_frames.h"
#ifndef _WIN32
#include "resource_limit.h"
#endif
#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::Frame;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::parse_frames;
using kiv::test_support::PausePoint;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;
using kiv::test_support::start_paused_kiv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// Lets `command` go on from the pause point each time it comes there, until
// it has ended.
void release_until_ended(PausePoint& pause, CapturedProcess& command) {
  do {
    pause.release();
  } while (pause.await_reached(command, kPatience));
}

struct StoringCommand {
  std::string what;
  std::vector<std::string> args;
  std::string stored_token;  // what it reports for a message it stored
  int exit_code;             // when the one receiver was stopped meanwhile
};

// Every command that stores a message into "recv", stopped and set up anew
// between the commit of the message and the command's end: the message went
// with the old perch, so the command must not report it stored.
TEST(PerchRemoval, AMessageStoredAsItsPerchIsStoppedIsReportedNotDelivered) {
  const std::vector<StoringCommand> commands = {
      {"send", {"send", "recv", "me"}, "SENT:recv", 1},
      {"send --deferred", {"send", "recv", "me", "--deferred"}, "DEFERRED:recv", 1},
      {"reply", {"reply", "recv", "me"}, "REPLIED:recv", 1},
      // One perch not reached does not fail a commune.
      {"live commune", {"live", "commune", "me"}, "SENT:recv", 0},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
    ASSERT_EQ(run_kiv(sandbox, {"setup", "me"}).exit_code, 0);
    ASSERT_EQ(run_kiv(sandbox, {"send", "me", "recv"}, {.input = "something to reply to\n"}).exit_code, 0);

    PausePoint committed(sandbox, "message-committed");
    auto storing = start_paused_kiv(sandbox, command.args, committed, {.input = "must not be lost\n"});
    ASSERT_TRUE(committed.await_reached(*storing, kPatience)) << storing->err();
    ASSERT_EQ(run_kiv(sandbox, {"stop", "recv"}).exit_code, 0);
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
    committed.release();

    const auto stored = storing->finish();
    EXPECT_EQ(stored.exit_code, command.exit_code) << stored.err;
    EXPECT_THAT(stored.err, HasSubstr("NO_PERCH:recv"));
    EXPECT_THAT(stored.err, Not(HasSubstr(command.stored_token)));
    EXPECT_THAT(names_in(sandbox.perch("recv") / "inbox"), IsEmpty());
    EXPECT_THAT(names_in(sandbox.perch("recv") / "deferred"), IsEmpty());
  }
}

// The other side of the same race: a poller of the old perch handed the
// message out before the stop, so it was delivered, and resending it would
// deliver it twice.
TEST(PerchRemoval, AMessageHandedOutBeforeItsPerchWasStoppedIsReportedSent) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine (8) goes on using the old path of a directory held open after it was renamed, so the "
                  "sender cannot look into the perch that stop took aside";
#endif
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
  PausePoint committed(sandbox, "message-committed");
  auto sender = start_paused_kiv(sandbox, {"send", "recv", "me"}, committed, {.input = "hello\n"});
  ASSERT_TRUE(committed.await_reached(*sender, kPatience)) << sender->err();
  const auto polled = run_kiv(sandbox, {"poll", "recv", "--once"});
  ASSERT_THAT(parse_frames(polled.out), ElementsAre(Frame{"me", "hello\n"}));

  // The stop has taken the perch out of sight and holds before deleting any
  // of it.
  PausePoint listed(sandbox, "tree-entries-listed");
  auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, listed);
  ASSERT_TRUE(listed.await_reached(*stop, kPatience)) << stop->err();
  committed.release();
  const auto sent = sender->finish();
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.err, HasSubstr("SENT:recv"));

  release_until_ended(listed, *stop);
  EXPECT_EQ(stop->finish().exit_code, 0);
}

struct Meanwhile {
  std::string what;
  std::function<void(const Sandbox&, const fs::path& aside)> act;
};

// What else may happen to a tree that stop has taken aside and begun to
// delete: a poller still at work renames entries, another remover (stop
// --all, cleanup-session) deletes some or all of them.
TEST(PerchRemoval, StopDeletesTheWholeTreeWhateverVanishesFromItMeanwhile) {
  const std::vector<Meanwhile> cases = {
      {"a file deleted", [](const Sandbox&, const fs::path& aside) { fs::remove(aside / "info.json"); }},
      {"a directory of messages deleted",
       [](const Sandbox&, const fs::path& aside) { fs::remove_all(aside / "inbox"); }},
      {"a file renamed into a directory still to be deleted",
       [](const Sandbox&, const fs::path& aside) { fs::rename(aside / "ready", aside / "inbox" / "ready"); }},
      {"the whole tree deleted by another remover",
       [](const Sandbox& sandbox, const fs::path&) {
         ASSERT_EQ(run_kiv(sandbox, {"stop", "--all"}).exit_code, 0);
       }},
  };
  for (const auto& meanwhile : cases) {
    SCOPED_TRACE(meanwhile.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_EQ(run_kiv(sandbox, {"send", "recv", "me"}, {.input = body}).exit_code, 0);
    }
    // The stop holds after listing the top of the tree it took aside.
    PausePoint listed(sandbox, "tree-entries-listed");
    auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, listed);
    ASSERT_TRUE(listed.await_reached(*stop, kPatience)) << stop->err();
    const auto kivery = sandbox.store() / "kivery";
    const auto aside = names_in(kivery);
    ASSERT_EQ(aside.size(), 1u);
    meanwhile.act(sandbox, kivery / aside.front());
    release_until_ended(listed, *stop);

    const auto stopped = stop->finish();
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_THAT(stopped.err, HasSubstr("STOPPED:recv"));
    EXPECT_THAT(stopped.err, Not(HasSubstr("could not delete")));
    EXPECT_THAT(names_in(kivery), IsEmpty());
  }
}

#ifndef _WIN32
// A tree deeper than the number of files stop may have open at once goes
// whole: the walk down it does not hold a directory open per level.
TEST(PerchRemoval, StopRemovesATreeDeeperThanTheLimitOfOpenFiles) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
  constexpr int kOpenFiles = 64;
  fs::path deep = sandbox.perch("recv") / "rejected";
  for (int level = 0; level < 3 * kOpenFiles; ++level) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "bottom") << "at the bottom";

  const auto stopped = [&] {
    const kiv::test_support::ScopedResourceLimit limit(RLIMIT_NOFILE, kOpenFiles);
    EXPECT_TRUE(limit.active());
    return run_kiv(sandbox, {"stop", "recv"});
  }();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_THAT(stopped.err, HasSubstr("STOPPED:recv"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("could not delete")));
  EXPECT_THAT(names_in(sandbox.store() / "kivery"), IsEmpty());
}

// The walk climbs back up a tree only into the directory it came down from:
// one moved out of the tree while the walk is inside it leads elsewhere,
// where nothing is deleted, and what is left of the tree still goes.
TEST(PerchRemoval, StopDeletesNothingWhereADirectoryMovedOutOfTheTreeLeads) {
  const Sandbox sandbox;
  // A perch (as another tool may leave one) whose one path down is a/b/.
  fs::create_directories(sandbox.perch("recv") / "a" / "b");
  std::ofstream(sandbox.perch("recv") / "a" / "b" / "f") << "in b";
  const fs::path outside = sandbox.home() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "not the store's";

  PausePoint listed(sandbox, "tree-entries-listed");
  auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, listed);
  // The listings of the tree taken aside, of a/ and of b/: the walk is in b/.
  for (int listing = 0; listing < 3; ++listing) {
    if (listing > 0) listed.release();
    ASSERT_TRUE(listed.await_reached(*stop, kPatience)) << stop->err();
  }
  const auto kivery = sandbox.store() / "kivery";
  const auto aside = names_in(kivery);
  ASSERT_EQ(aside.size(), 1u);
  fs::rename(kivery / aside.front() / "a" / "b", outside / "b");
  release_until_ended(listed, *stop);

  const auto stopped = stop->finish();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_THAT(stopped.err, HasSubstr("STOPPED:recv"));
  EXPECT_THAT(names_in(kivery), IsEmpty());
  EXPECT_THAT(names_in(outside), UnorderedElementsAre("b", "keep"));
}
#endif

// A perch record of session "s-1" whose recorded process has ended, as setup
// leaves one when the shell that ran it has exited.
std::string record_of_ended_process(const std::string& id) {
  return R"({"kiv_id":")" + id +
         R"(","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s-1","state":"listener"})";
}

TEST(PerchRemoval, CleanupSessionKeepsAPerchWhosePollerRuns) {
  const Sandbox sandbox;
  kiv::test_support::write_perch(sandbox, "host", record_of_ended_process("host"));
  kiv::test_support::write_perch(sandbox, "left", record_of_ended_process("left"));
  auto poller = start_kiv(sandbox, {"poll", "host"});
  ASSERT_TRUE(poller->await_err("POLLING:host", kPatience)) << poller->err();
  // A poller killed outright leaves its claim place behind, unlocked: it
  // keeps nobody's perch.
  auto killed = start_kiv(sandbox, {"poll", "left"});
  ASSERT_TRUE(killed->await_err("POLLING:left", kPatience)) << killed->err();
  killed->kill_outright();
  killed->finish();
  ASSERT_THAT(names_in(sandbox.perch("left") / "claimed"), Not(IsEmpty()));
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend", "--deferred"}, {.input = "waits\n"}).exit_code, 0);

  const auto cleaned = run_kiv(sandbox, {"cleanup-session"}, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  EXPECT_EQ(cleaned.exit_code, 0);
  EXPECT_THAT(cleaned.err, HasSubstr("kiv: warning: kept perch 'host'"));
  EXPECT_THAT(cleaned.err, HasSubstr("STOPPED:left"));
  EXPECT_THAT(cleaned.err, HasSubstr("CLEANED:1"));
  EXPECT_FALSE(fs::exists(sandbox.perch("left")));
  EXPECT_EQ(names_in(sandbox.perch("host") / "deferred").size(), 1u);

  // The poller serves on: the next message wakes it, and the one that
  // waited goes out with it.
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend"}, {.input = "wakes\n"}).exit_code, 0);
  EXPECT_TRUE(poller->pump_until([&] { return parse_frames(poller->out()).size() == 2; }, kPatience));
  run_kiv(sandbox, {"stop", "host"});
  const auto polled = poller->finish();
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"friend", "waits\n"}, Frame{"friend", "wakes\n"}));
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:host"));
}

}  // namespace
