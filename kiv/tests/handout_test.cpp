// A message leaves the store only once its frame is wholly written: whatever
// stops a poller midway, the message goes out with a later poll.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "resource_limit.h"
#endif
#include "formats.h"
#include "names.h"
#include "poll_frames.h"
#include "run_kiv.h"
#include "system_features.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::Frame;
using kiv::test_support::inbox_emptied;
using kiv::test_support::kHangBound;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::PausePoint;
using kiv::test_support::parse_frames;
using kiv::test_support::RunOptions;
using kiv::test_support::run_kiv;
using kiv::test_support::run_kiv_within;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;
using kiv::test_support::start_paused_kiv;
using kiv::test_support::whole_frame_bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::size_t files_under(const std::filesystem::path& dir) {
  std::size_t files = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) files += entry.is_regular_file();
  return files;
}

// Where a poller's frames can fail to go.
struct BrokenOutput {
  std::string what;
  RunOptions options;
  std::optional<std::uint64_t> file_size_limit;
};

TEST(Handout, AMessageWhoseFrameCannotBeWrittenGoesOutWithTheNextPoll) {
  const Sandbox sandbox;
  // Each frame is larger than the size limit below.
  const std::string first(64 * 1024, 'a');
  const std::string second(64 * 1024, 'c');
  std::vector<BrokenOutput> outputs = {
      {"a reader that has gone", {.stdout_reader_gone = true}, std::nullopt},
#ifndef _WIN32
      // Windows has neither a full device nor a file size limit.
      {"a file past the size limit", {.stdout_file = sandbox.home() / "out"}, 4096},
#endif
  };
#ifndef _WIN32
  // Not every system (or container) has a full device.
  const bool full_device = std::filesystem::exists("/dev/full");
  if (full_device) outputs.push_back({"a full device", {.stdout_file = "/dev/full"}, std::nullopt});
#endif
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.what);
    ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = first}).exit_code(), 0);
    ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "carol"}, {.input = second}).exit_code(), 0);
    const auto failed = [&] {
#ifndef _WIN32
      const kiv::test_support::ScopedResourceLimit limit(RLIMIT_FSIZE, output.file_size_limit);
#endif
      return run_kiv_within(sandbox, {"poll", "bob", "--once"}, kHangBound, output.options);
    }();
    EXPECT_EQ(failed.exit_code(), 1) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("cannot write message"));
    EXPECT_THAT(failed.err, HasSubstr("put back"));

    // The message that could not be written went back under its name, so the
    // two still go out in the order they were sent.
    const auto next = run_kiv_within(sandbox, {"poll", "bob", "--once"}, kHangBound);
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_THAT(parse_frames(next.out), ElementsAre(Frame{"alice", first}, Frame{"carol", second}));
    EXPECT_EQ(files_under(sandbox.perch("bob") / "claimed"), 0u);
  }
#ifndef _WIN32
  if (!full_device) {
    GTEST_SKIP() << "every other broken output was tried; a full device was not: this system has no /dev/full";
  }
#endif
}

TEST(Handout, APollerWaitsForANonBlockingOutputInsteadOfFailing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' anonymous pipes have no non-blocking mode a child could inherit";
#endif
  const Sandbox sandbox;
  const std::string body(200 * 1000, 'n');
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = body}).exit_code(), 0);
  auto poller = start_kiv(sandbox, {"poll", "bob", "--once"}, {.nonblocking_stdout = true});
  // Nobody reads for a while: the pipe fills and the poller finds it full.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto polled = poller->finish();
  EXPECT_EQ(polled.exit_code(), 0) << polled.err;
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"alice", body}));
}

constexpr int kMessages = 100;
constexpr int kStoppedPollers = 16;
const std::string kPadding(2000, 'p');

// Messages "0" to "<kMessages - 1>" (each padded) from alice, waiting in
// bob's inbox as `kiv send` leaves them; written directly, for speed.
void fill_inbox(const Sandbox& sandbox) {
  kiv::NameGenerator names;
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = std::to_string(i) + kPadding;
    std::ofstream file(sandbox.perch("bob") / "inbox" / names.next("alice"), std::ios::binary);
    file << kiv::encode_header({"alice", std::string(kiv::kKindMessage), "2026-01-01T00:00:00Z", body.size()}) << body;
    ASSERT_TRUE(file.flush());
  }
}

// How long one poller takes to hand out all the messages.
std::chrono::microseconds batch_duration() {
  const Sandbox sandbox;
  EXPECT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  fill_inbox(sandbox);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_kiv(sandbox, {"poll", "bob", "--once"}).exit_code(), 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// How a poller is stopped: outright, or (POSIX only: Windows delivers no
// signal to another process) by a request it may finish a frame before
// heeding.
struct Stop {
  const char* what;
  std::function<void(kiv::test_support::CapturedProcess&)> send;
  bool outright;
};

std::vector<Stop> stops() {
  std::vector<Stop> all = {{"kill", [](kiv::test_support::CapturedProcess& c) { c.kill_outright(); }, true}};
#ifndef _WIN32
  for (const auto& [what, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}) {
    all.push_back({what, [signal](kiv::test_support::CapturedProcess& c) { c.kill(signal); }, false});
  }
#endif
  return all;
}

// Pollers stopped at random moments of a batch, in every way that ends a
// process, one after another: every message is received at least once by
// the pollers together. A stop request (not an outright kill) never cuts a
// frame.
TEST(Handout, PollersStoppedAtRandomMomentsLoseNoMessage) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> delay_us(0, batch_duration().count() * 3 / 2);

  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  fill_inbox(sandbox);
  std::map<std::string, int> received;
  const auto count = [&received](const std::string& out) {
    for (const Frame& frame : parse_frames(out)) ++received[frame.body.substr(0, frame.body.size() - kPadding.size())];
  };
  const std::vector<Stop> ways = stops();
  for (int i = 0; i < kStoppedPollers; ++i) {
    const Stop& stop = ways[static_cast<std::size_t>(i) % ways.size()];
    auto poller = start_kiv(sandbox, {"poll", "bob", "--once"});
    poller->pump_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::microseconds(delay_us(random))));
    stop.send(*poller);
    const auto stopped = poller->finish();
    count(stopped.out);
    if (!stop.outright) {
      EXPECT_EQ(whole_frame_bytes(stopped.out), stopped.out.size()) << stop.what << ": a frame was cut";
    }
  }
  // Whatever is left, waiting or claimed by a poller that was killed, goes
  // out with the next polls.
  const auto left = [&] {
    return files_under(sandbox.perch("bob") / "inbox") + files_under(sandbox.perch("bob") / "claimed");
  };
  for (int round = 0; round < 3 && left() > 0; ++round) {
    const auto rest = run_kiv_within(sandbox, {"poll", "bob", "--once"}, kHangBound);
    ASSERT_EQ(rest.exit_code(), 0) << rest.err;
    count(rest.out);
  }
  EXPECT_EQ(left(), 0u);
  for (int i = 0; i < kMessages; ++i) EXPECT_GE(received[std::to_string(i)], 1) << "message " << i << " lost";
}

// A poller of bob that has claimed a message from alice and holds still
// before writing its frame, as one whose reader is slow: the tests' build,
// held at a pause point. (A reader that stalls would hold it in the write on
// POSIX; Wine's pipes take a whole frame with nobody reading.)
std::unique_ptr<CapturedProcess> poller_holding_a_claim(const Sandbox& sandbox, PausePoint& claimed) {
  auto poller = start_paused_kiv(sandbox, {"poll", "bob", "--setup"}, claimed);
  EXPECT_TRUE(poller->await_err("POLLING:bob", kPatience)) << poller->err();
  EXPECT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = "held"}).exit_code(), 0);
  EXPECT_TRUE(claimed.await_reached(*poller, kPatience)) << poller->err();
  return poller;
}

// A poller killed while it hands out a message leaves it claimed; another
// poller of the perch, already running, puts it back and hands it out
// without a new message to wake it.
TEST(Handout, ARunningPollerHandsOutWhatAKilledPollerLeftClaimed) {
  const Sandbox sandbox;
  PausePoint claimed(sandbox, "message-claimed");
  auto killed = poller_holding_a_claim(sandbox, claimed);
  // Held still once it has looked at the claims and seen the first poller's,
  // which was alive then, and before it waits.
  PausePoint waiting(sandbox, "poll-waiting");
  auto other = start_paused_kiv(sandbox, {"poll", "bob", "--once"}, waiting);
  ASSERT_TRUE(waiting.await_reached(*other, kPatience)) << other->err();
  killed->kill_outright();
  killed->finish();
  waiting.release();

  const bool handed_out = other->pump_until([&] { return !parse_frames(other->out()).empty(); }, kHangBound);
  EXPECT_TRUE(handed_out) << "the message stayed in the killed poller's claim";
  if (!handed_out) other->kill_outright();
  const auto polled = other->finish();
  EXPECT_EQ(polled.exit_code(), 0) << polled.err;
  EXPECT_THAT(parse_frames(polled.out), ElementsAre(Frame{"alice", "held"}));
}

// Until a poller puts it back, what a killed poller left claimed still
// waits, for every command that counts or looks up waiting messages.
TEST(Handout, WhatAKilledPollerLeftClaimedStillWaits) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "alice"}).exit_code(), 0);
  PausePoint claimed(sandbox, "message-claimed");
  auto killed = poller_holding_a_claim(sandbox, claimed);
  killed->kill_outright();
  killed->finish();

  struct Reader {
    std::vector<std::string> args;
    std::string input;
    bool looks_at_out;  // else at standard error
    std::string sees;
  };
  const std::vector<Reader> readers = {
      {{"list"}, "", true, "bob\tlistener\t1\n"},
      {{"live", "psyche-download", "bob"}, "", true, R"("waiting":1,)"},
      {{"reply", "alice", "bob"}, "thanks", false, "REPLIED:alice"},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.args.front());
    const auto result = run_kiv(sandbox, reader.args, {.input = reader.input});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_THAT(reader.looks_at_out ? result.out : result.err, HasSubstr(reader.sees));
  }
}

// Where a rename cannot refuse to replace, putting a message back is a link
// and then an unlink, and between the two the message has both names. A poller
// putting back what a killed poller left claimed heeds a stop request there
// only once the put-back is done; killed there outright, it leaves both
// names, and the next poller hands the message out once all the same.
TEST(Handout, APutBackCutBetweenItsTwoStepsStillHandsTheMessageOutOnce) {
#if defined(_WIN32) || HAVE_RENAMEAT2_NOREPLACE
  GTEST_SKIP() << "here a rename that refuses to replace is one step";
#else
  const std::vector<std::pair<const char*, std::function<void(CapturedProcess&)> > > stops = {
      {"SIGTERM", [](CapturedProcess& poller) { poller.kill(SIGTERM); }},
      {"kill", [](CapturedProcess& poller) { poller.kill_outright(); }},
  };
  for (const auto& [what, stop] : stops) {
    SCOPED_TRACE(what);
    const Sandbox sandbox;
    PausePoint claimed(sandbox, "message-claimed");
    auto killed = poller_holding_a_claim(sandbox, claimed);
    killed->kill_outright();
    killed->finish();

    PausePoint linked(sandbox, "no-replace-linked");
    auto putting_back = start_paused_kiv(sandbox, {"poll", "bob", "--once"}, linked);
    ASSERT_TRUE(linked.await_reached(*putting_back, kPatience)) << putting_back->err();
    stop(*putting_back);
    linked.release();
    EXPECT_EQ(putting_back->finish().exit_code(), kiv::test_support::kKilledExitCode);

    const auto next = run_kiv_within(sandbox, {"poll", "bob", "--once"}, kHangBound);
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_THAT(parse_frames(next.out), ElementsAre(Frame{"alice", "held"}));
    // Nothing of it is left to go out again with a later message.
    EXPECT_EQ(files_under(sandbox.perch("bob") / "claimed"), 0u);
    ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "carol"}, {.input = "later"}).exit_code(), 0);
    const auto later = run_kiv_within(sandbox, {"poll", "bob", "--once"}, kHangBound);
    EXPECT_THAT(parse_frames(later.out), ElementsAre(Frame{"carol", "later"}));
  }
#endif
}

#ifndef _WIN32
// Far more than a pipe holds: a poller writing it to a reader that has
// stalled blocks in the write, holding its claim.
const std::string kLarge(1 << 20, 'L');

// A poller of bob that has claimed a large message from alice and blocks
// writing it: nobody reads its output.
std::unique_ptr<CapturedProcess> stalled_poller(const Sandbox& sandbox) {
  auto poller = start_kiv(sandbox, {"poll", "bob", "--setup"});
  EXPECT_TRUE(poller->await_err("POLLING:bob", kPatience)) << poller->err();
  EXPECT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = kLarge}).exit_code(), 0);
  EXPECT_TRUE(inbox_emptied(sandbox, "bob"));
  return poller;
}

// The messages held in the claim places of perch `id`, by their held names.
std::vector<std::string> held_in_claim_places(const Sandbox& sandbox, const std::string& id) {
  std::vector<std::string> held;
  for (const std::string& place : names_in(sandbox.perch(id) / "claimed")) {
    for (std::string& name : names_in(sandbox.perch(id) / "claimed" / place)) held.push_back(std::move(name));
  }
  return held;
}

// A way to ask a poller to stop, and what becomes of it and of the message
// whose frame it is writing.
struct StopWhileStalled {
  const char* what;
  std::function<void(const Sandbox&, CapturedProcess&)> ask;
  int exit_code;
  const char* in_err;
  bool message_put_back;  // back in the inbox; else gone with the perch
};
#endif

// A poller whose reader has stalled mid-frame still ends when asked to: the
// frame gets a short grace, then the message goes back where it was (or,
// stopped with kiv stop, goes with the perch).
TEST(Handout, APollerWhoseReaderStalledStillStopsWhenAsked) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows delivers no signal to another process, and there kiv stop does not interrupt a blocked "
                  "write";
#else
  std::vector<StopWhileStalled> ways;
  for (const auto& [what, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}) {
    ways.push_back({what, [signal](const Sandbox&, CapturedProcess& poller) { poller.kill(signal); },
                    kiv::test_support::kKilledExitCode, "goes out with the next poll", true});
  }
  ways.push_back({"kiv stop",
                  [](const Sandbox& sandbox, CapturedProcess&) {
                    EXPECT_EQ(run_kiv(sandbox, {"stop", "bob"}).exit_code(), 0);
                  },
                  1, "PERCH_GONE:bob", false});
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const Sandbox sandbox;
    auto poller = stalled_poller(sandbox);
    const std::vector<std::string> held = held_in_claim_places(sandbox, "bob");
    ASSERT_THAT(held, ElementsAre(StartsWith("inbox.")));
    way.ask(sandbox, *poller);

    const bool ended = poller->await_end_unread(kHangBound);
    EXPECT_TRUE(ended) << "the poller did not stop";
    if (!ended) poller->kill_outright();
    const auto stopped = poller->finish();
    EXPECT_EQ(stopped.exit_code(), way.exit_code) << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr(way.in_err));
    if (way.message_put_back) {
      EXPECT_THAT(names_in(sandbox.perch("bob") / "inbox"),
                  ElementsAre(held.front().substr(std::string_view("inbox.").size())));
      EXPECT_EQ(files_under(sandbox.perch("bob") / "claimed"), 0u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(sandbox.perch("bob")));
    }
  }
#endif
}

}  // namespace
