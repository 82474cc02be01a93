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
#include <utility>
#include <vector>

#include "poll_frames.h"
#ifndef _WIN32
#include "resource_limit.h"
#endif
#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::CapturedRun;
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

// Every command that stores a message into "recv", run by "me".
std::vector<StoringCommand> storing_commands() {
  return {
      {"send", {"send", "recv", "me"}, "SENT:recv", 1},
      {"send --deferred", {"send", "recv", "me", "--deferred"}, "DEFERRED:recv", 1},
      {"reply", {"reply", "recv", "me"}, "REPLIED:recv", 1},
      // One perch not reached does not fail a commune.
      {"live commune", {"live", "commune", "me"}, "SENT:recv", 0},
  };
}

// Perches "recv" and "me", and a message from "recv" that "me" may reply to.
void set_up_receiver_and_sender(const Sandbox& sandbox) {
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "me"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"send", "me", "recv"}, {.input = "something to reply to\n"}).exit_code(), 0);
}

// What `command` reported of its message when the receiver's perch went
// away under it: that there is no perch, and not that it was stored.
void expect_reported_no_perch(const StoringCommand& command, const CapturedRun& stored) {
  EXPECT_EQ(stored.exit_code(), command.exit_code) << stored.err;
  EXPECT_THAT(stored.err, HasSubstr("NO_PERCH:recv"));
  EXPECT_THAT(stored.err, Not(HasSubstr(command.stored_token)));
}

// Every command that stores a message into "recv", whose perch a stop sets
// aside after the message was written and before it is committed, and that a
// setup makes anew: the message went into the old perch, which nobody reads
// again, so the command must not report it stored. The setup comes before the
// commit, or between the command's look at whether its perch is still in
// place and its decision.
TEST(PerchRemoval, AMessageStoredAsItsPerchIsStoppedIsReportedNotDelivered) {
  for (const bool set_up_as_it_looks : {false, true}) {
    for (const auto& command : storing_commands()) {
      SCOPED_TRACE(command.what +
                   (set_up_as_it_looks ? ", set up anew as it looks" : ", set up anew before the commit"));
      const Sandbox sandbox;
      ASSERT_NO_FATAL_FAILURE(set_up_receiver_and_sender(sandbox));

      PausePoint storing_pause(sandbox, "message-written,perch-looked-at");
      auto storing = start_paused_kiv(sandbox, command.args, storing_pause, {.input = "must not be lost\n"});
      ASSERT_TRUE(storing_pause.await_reached(*storing, kPatience)) << storing->err();
      // The stop has set the perch aside and holds before deleting any of it.
      PausePoint listed(sandbox, "tree-entries-listed");
      auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, listed);
      ASSERT_TRUE(listed.await_reached(*stop, kPatience)) << stop->err();
      if (!set_up_as_it_looks) {
        ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
      }
      storing_pause.release();
      if (set_up_as_it_looks) {
        ASSERT_TRUE(storing_pause.await_reached(*storing, kPatience)) << storing->err();
        ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
      }
      release_until_ended(storing_pause, *storing);

      expect_reported_no_perch(command, storing->finish());
      release_until_ended(listed, *stop);
      EXPECT_EQ(stop->finish().exit_code(), 0);
      EXPECT_THAT(names_in(sandbox.perch("recv") / "inbox"), IsEmpty());
      EXPECT_THAT(names_in(sandbox.perch("recv") / "deferred"), IsEmpty());
    }
  }
}

// The other side of the same race: the message went in, and a poller handed
// it out, before the stop set the perch aside; a later message from the same
// sender was handed out after it. It was delivered, and sent again as told it
// would arrive twice.
TEST(PerchRemoval, AMessageHandedOutBeforeItsPerchWasStoppedIsReportedSent) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
  PausePoint committed(sandbox, "message-committed");
  auto sender = start_paused_kiv(sandbox, {"send", "recv", "me"}, committed, {.input = "hello\n"});
  ASSERT_TRUE(committed.await_reached(*sender, kPatience)) << sender->err();
  const auto polled = run_kiv(sandbox, {"poll", "recv", "--once"});
  ASSERT_THAT(parse_frames(polled.out), ElementsAre(Frame{"me", "hello\n"}));
  ASSERT_EQ(run_kiv(sandbox, {"send", "recv", "me"}, {.input = "later\n"}).exit_code(), 0);
  const auto polled_later = run_kiv(sandbox, {"poll", "recv", "--once"});
  ASSERT_THAT(parse_frames(polled_later.out), ElementsAre(Frame{"me", "later\n"}));

  // The stop holds where it waits for the sender to have looked at its
  // perch; had it not waited, once it has set the perch aside.
  PausePoint stopping(sandbox, "perch-removal-waiting,tree-entries-listed");
  auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, stopping);
  ASSERT_TRUE(stopping.await_reached(*stop, kPatience)) << stop->err();
  committed.release();
  const auto sent = sender->finish();
  EXPECT_EQ(sent.exit_code(), 0) << sent.err;
  EXPECT_THAT(sent.err, HasSubstr("SENT:recv"));

  release_until_ended(stopping, *stop);
  EXPECT_EQ(stop->finish().exit_code(), 0);
}

// A stop that removes what a sender needs after the sender opened the perch
// (its tmp/ and inbox/, the perch itself), maybe followed by a setup: the
// message cannot go in, and the command says there is no perch, as an agent
// that sends again on NO_PERCH expects.
TEST(PerchRemoval, AMessageWhosePerchIsRemovedAsItGoesInIsReportedNoPerch) {
  for (const bool set_up_anew : {false, true}) {
    for (const auto& command : storing_commands()) {
      SCOPED_TRACE(command.what + (set_up_anew ? ", stopped and set up anew" : ", stopped"));
      const Sandbox sandbox;
      ASSERT_NO_FATAL_FAILURE(set_up_receiver_and_sender(sandbox));

      PausePoint opened(sandbox, "message-dirs-opened");
      auto storing = start_paused_kiv(sandbox, command.args, opened, {.input = "must not be lost\n"});
      ASSERT_TRUE(opened.await_reached(*storing, kPatience)) << storing->err();
      ASSERT_EQ(run_kiv(sandbox, {"stop", "recv"}).exit_code(), 0);
      if (set_up_anew) {
        ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
      }
      release_until_ended(opened, *storing);

      const auto stored = storing->finish();
      expect_reported_no_perch(command, stored);
      EXPECT_THAT(stored.err, Not(HasSubstr("cannot create")));
    }
  }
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
         ASSERT_EQ(run_kiv(sandbox, {"stop", "--all"}).exit_code(), 0);
       }},
  };
  for (const auto& meanwhile : cases) {
    SCOPED_TRACE(meanwhile.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_EQ(run_kiv(sandbox, {"send", "recv", "me"}, {.input = body}).exit_code(), 0);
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
    EXPECT_EQ(stopped.exit_code(), 0);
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
  ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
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
  EXPECT_EQ(stopped.exit_code(), 0);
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
  EXPECT_EQ(stopped.exit_code(), 0);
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
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend", "--deferred"}, {.input = "waits\n"}).exit_code(), 0);

  const auto cleaned = run_kiv(sandbox, {"cleanup-session"}, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  EXPECT_EQ(cleaned.exit_code(), 0);
  EXPECT_THAT(cleaned.err, HasSubstr("kiv: warning: kept perch 'host'"));
  EXPECT_THAT(cleaned.err, HasSubstr("STOPPED:left"));
  EXPECT_THAT(cleaned.err, HasSubstr("CLEANED:1"));
  EXPECT_FALSE(fs::exists(sandbox.perch("left")));
  EXPECT_EQ(names_in(sandbox.perch("host") / "deferred").size(), 1u);

  // The poller serves on: the next message wakes it, and the one that
  // waited goes out with it.
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend"}, {.input = "wakes\n"}).exit_code(), 0);
  EXPECT_TRUE(poller->pump_until([&] { return parse_frames(poller->out()).size() == 2; }, kPatience));
  run_kiv(sandbox, {"stop", "host"});
  const auto polled = poller->finish();
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"friend", "waits\n"}, Frame{"friend", "wakes\n"}));
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:host"));
}

// Perch "host" of session s-1, whose recorded process has ended, comes back
// to life after cleanup-session looked at it and before it removes it: it
// stays, with what was sent to it meanwhile.
TEST(PerchRemoval, CleanupSessionKeepsAPerchThatCameBackToLifeAsItLooked) {
  const std::vector<std::pair<std::string, std::function<void(const Sandbox&)>>> cases = {
      // reboot records its caller, this test, which lives.
      {"rebooted",
       [](const Sandbox& sandbox) {
         ASSERT_EQ(run_kiv(sandbox, {"reboot", "host"}).exit_code(), 0);
       }},
      {"stopped and set up anew",
       [](const Sandbox& sandbox) {
         ASSERT_EQ(run_kiv(sandbox, {"stop", "host"}).exit_code(), 0);
         ASSERT_EQ(run_kiv(sandbox, {"setup", "host"}, {.env = {{"KIV_SESSION_ID", "s-1"}}}).exit_code(), 0);
       }},
  };
  for (const auto& [what, act] : cases) {
    SCOPED_TRACE(what);
    const Sandbox sandbox;
    kiv::test_support::write_perch(sandbox, "host", record_of_ended_process("host"));
    PausePoint examined(sandbox, "perch-examined");
    auto cleanup = start_paused_kiv(sandbox, {"cleanup-session"}, examined, {.env = {{"KIV_SESSION_ID", "s-1"}}});
    ASSERT_TRUE(examined.await_reached(*cleanup, kPatience)) << cleanup->err();
    act(sandbox);
    ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend"}, {.input = "kept\n"}).exit_code(), 0);
    release_until_ended(examined, *cleanup);

    const auto cleaned = cleanup->finish();
    EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
    EXPECT_THAT(cleaned.err, HasSubstr("CLEANED:0"));
    EXPECT_THAT(cleaned.err, Not(HasSubstr("STOPPED:host")));
    EXPECT_EQ(names_in(sandbox.perch("host") / "inbox").size(), 1u);
  }
}

TEST(PerchRemoval, CleanupSessionKeepsAPerchWhosePollerStartedAsItLooked) {
  const Sandbox sandbox;
  kiv::test_support::write_perch(sandbox, "host", record_of_ended_process("host"));
  PausePoint examined(sandbox, "perch-examined");
  auto cleanup = start_paused_kiv(sandbox, {"cleanup-session"}, examined, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  ASSERT_TRUE(examined.await_reached(*cleanup, kPatience)) << cleanup->err();
  auto poller = start_kiv(sandbox, {"poll", "host"});
  ASSERT_TRUE(poller->await_err("POLLING:host", kPatience)) << poller->err();
  release_until_ended(examined, *cleanup);

  const auto cleaned = cleanup->finish();
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
  EXPECT_THAT(cleaned.err, HasSubstr("kiv: warning: kept perch 'host'"));
  EXPECT_THAT(cleaned.err, HasSubstr("CLEANED:0"));
  // The poller serves on.
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend"}, {.input = "wakes\n"}).exit_code(), 0);
  EXPECT_TRUE(poller->pump_until([&] { return parse_frames(poller->out()).size() == 1; }, kPatience));
  run_kiv(sandbox, {"stop", "host"});
  const auto polled = poller->finish();
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"friend", "wakes\n"}));
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:host"));
}

// A reboot that has opened its perch when a cleanup-session removes the
// perch: the fresh record went with it, so the reboot must not report it
// made.
TEST(PerchRemoval, ARebootOfAPerchCleanedUpAsItWritesIsReportedNoPerch) {
  const Sandbox sandbox;
  kiv::test_support::write_perch(sandbox, "host", record_of_ended_process("host"));
  PausePoint rewriting(sandbox, "record-rewriting");
  auto reboot = start_paused_kiv(sandbox, {"reboot", "host"}, rewriting);
  ASSERT_TRUE(rewriting.await_reached(*reboot, kPatience)) << reboot->err();
  // The cleanup has set the perch aside and holds before deleting any of it.
  PausePoint listed(sandbox, "tree-entries-listed");
  auto cleanup = start_paused_kiv(sandbox, {"cleanup-session"}, listed, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  ASSERT_TRUE(listed.await_reached(*cleanup, kPatience)) << cleanup->err();
  release_until_ended(rewriting, *reboot);

  const auto rebooted = reboot->finish();
  EXPECT_EQ(rebooted.exit_code(), 1) << rebooted.err;
  EXPECT_THAT(rebooted.err, HasSubstr("NO_PERCH:host"));
  EXPECT_THAT(rebooted.err, Not(HasSubstr("REBOOTED:host")));
  release_until_ended(listed, *cleanup);
  EXPECT_THAT(cleanup->finish().err, HasSubstr("CLEANED:1"));
}

// While a cleanup-session judges a perch it has set aside, another removes
// what interrupted removals left: the perch being judged is none of them,
// and goes back in place when it is found in use.
TEST(PerchRemoval, APerchSetAsideToBeJudgedIsNoAbandonedRemoval) {
  const Sandbox sandbox;
  kiv::test_support::write_perch(sandbox, "host", record_of_ended_process("host"));
  ASSERT_EQ(run_kiv(sandbox, {"send", "host", "friend"}, {.input = "kept\n"}).exit_code(), 0);
  PausePoint judging(sandbox, "perch-examined,perch-set-aside");
  auto cleanup = start_paused_kiv(sandbox, {"cleanup-session"}, judging, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  ASSERT_TRUE(judging.await_reached(*cleanup, kPatience)) << cleanup->err();
  ASSERT_EQ(run_kiv(sandbox, {"reboot", "host"}).exit_code(), 0);
  judging.release();
  ASSERT_TRUE(judging.await_reached(*cleanup, kPatience)) << cleanup->err();
  const auto tidied = run_kiv(sandbox, {"cleanup-session"});
  EXPECT_EQ(tidied.exit_code(), 0) << tidied.err;
  release_until_ended(judging, *cleanup);

  const auto cleaned = cleanup->finish();
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
  EXPECT_THAT(cleaned.err, HasSubstr("CLEANED:0"));
  EXPECT_EQ(names_in(sandbox.perch("host") / "inbox").size(), 1u);
}

}  // namespace
