// A waiting poller and what its watcher tells it: it ends however its perch
// goes, and where the system's inotify limits leave it none, it looks at an
// interval instead. The tree's own watcher is the one tried: inotify where
// the system has it, else the interval watch.
#include "system_features.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run_kiv.h"

namespace kiv::test_support {
namespace {

using ::testing::HasSubstr;

// What a user removes with rm -rf while the poller of perch "watched" waits.
struct Removal {
  std::string_view name;
  std::function<std::filesystem::path(const Sandbox&)> removed;
};

void PrintTo(const Removal& removal, std::ostream* out) { *out << removal.name; }

const Removal kRemovals[] = {
    {"ThePerch", [](const Sandbox& sandbox) { return sandbox.perch("watched"); }},
    {"TheWholeStore", [](const Sandbox& sandbox) { return sandbox.store(); }},
};

class RemovedWhilePolling : public testing::TestWithParam<Removal> {};

#ifndef _WIN32
// What the poller did by the time its output ended, or it was ended at
// `bound`: one that goes on waiting shows as killed.
CapturedRun finish_within(CapturedProcess& poller, std::chrono::milliseconds bound) {
  poller.pump_until([] { return false; }, bound);
  if (!poller.ended()) poller.kill_outright();
  return poller.finish();
}
#endif

TEST_P(RemovedWhilePolling, ThePollerEndsWithPerchGone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows removes no directory that another process holds open";
#else
  const Sandbox sandbox;
  auto poller = start_kiv(sandbox, {"poll", "watched", "--setup"});
  ASSERT_TRUE(poller->await_err("POLLING:watched", kPatience)) << poller->err();
  // As rm -rf does: what is inside first, each directory once it is empty.
  std::filesystem::remove_all(GetParam().removed(sandbox));
  const CapturedRun polled = finish_within(*poller, kHangBound);
  EXPECT_EQ(polled.exit_code(), 1) << polled.err;
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:watched"));
#endif
}

INSTANTIATE_TEST_SUITE_P(WithRmRf, RemovedWhilePolling, testing::ValuesIn(kRemovals),
                         [](const testing::TestParamInfo<Removal>& row) { return std::string(row.param.name); });

#ifndef _WIN32
// The environment that points a tool run started by way of another program
// at the store in `sandbox`.
std::vector<native_kiv::process::EnvEdit> store_environment(const Sandbox& sandbox) {
  return {{"KIV_SESSION_ID", std::nullopt}, {"HOME", sandbox.home().string()}, {"VSK_HOME", sandbox.store().string()}};
}

// A poller that cannot start watching once `poll --setup` has made its perch
// (here, at the limit of open files: one more descriptor, for inotify or the
// inbox the interval watch holds, is one too many) takes the perch away
// again: left, it would take messages that nobody is woken for. Tried at
// each limit from too few to start at all to enough to poll.
TEST(Watcher, APollSetupThatCannotWatchLeavesNoPerchBehind) {
#ifdef KIV_TESTS_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own (UBSan's to check an object's type before "
                  "its use), and at the limit of open files it ends the tool as faulty instead";
#endif
  int failed_after_ready = 0;
  for (int limit = 3; limit < 64; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
    const Sandbox sandbox;
    CapturedProcess poller(
        "/bin/sh",
        {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" poll made --setup", kiv_binary().string()},
        store_environment(sandbox), {});
    const bool polling = poller.pump_until(
        [&] { return poller.err().find("POLLING:made") != std::string::npos || poller.ended(); }, kHangBound);
    if (polling && poller.err().find("POLLING:made") != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(sandbox.perch("made") / "ready"));
      break;
    }
    const CapturedRun failed = poller.finish();
    if (failed.err.find("READY:made") != std::string::npos) {
      ++failed_after_ready;
      EXPECT_EQ(failed.exit_code(), 1) << failed.err;
      EXPECT_THAT(names_in(sandbox.store() / "kivery"), ::testing::IsEmpty()) << failed.err;
    }
  }
  EXPECT_GT(failed_after_ready, 0) << "no limit let the setup through and kept the poller from watching";
}
#endif

#if HAVE_INOTIFY
// The tool run as `user` through setpriv, in `sandbox`.
std::unique_ptr<CapturedProcess> start_as(uid_t user, const Sandbox& sandbox, const std::filesystem::path& program,
                                          std::vector<std::string> args, const RunOptions& options = {}) {
  const std::string id = std::to_string(user);
  std::vector<std::string> wrapped{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program.string()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<CapturedProcess>("/usr/bin/setpriv", wrapped, store_environment(sandbox), options);
}
#endif

// The 129th poller of a user, with Linux's default limit of 128 inotify
// instances: it looks at an interval, says so once, is woken all the same,
// and still ends when its perch goes.
TEST(Watcher, WhenNoInotifyInstanceIsLeftThePollerLooksAtAnIntervalAndSaysSoOnce) {
#if !HAVE_INOTIFY
  GTEST_SKIP() << "this system has no inotify: the interval watch is the only one, tried by the tests above";
#else
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the tool runs as a user of its own, whose inotify instances the test uses up";
  }
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux) to run as that user";
  const Sandbox sandbox;
  // A user nobody else runs as, so that using its instances up takes none of
  // anyone else's.
  const uid_t user = 2'000'000'000 + static_cast<uid_t>(::getpid() % 1'000'000);
  ASSERT_EQ(::chown(sandbox.home().c_str(), user, user), 0);

  auto holder = start_as(user, sandbox, INOTIFY_INSTANCES_HOLDER, {});
  ASSERT_TRUE(holder->pump_until([&] { return holder->out().find('\n') != std::string::npos; }, kPatience));
  ASSERT_THAT(holder->out(), ::testing::StartsWith("held "));

  auto poller = start_as(user, sandbox, kiv_binary(), {"poll", "late", "--setup"});
  ASSERT_TRUE(poller->await_err("POLLING:late", kPatience)) << poller->err();
  const std::string notice = "no inotify instance is left to this user (fs.inotify.max_user_instances";
  EXPECT_THAT(poller->err(), HasSubstr(notice));

  auto sent = start_as(user, sandbox, kiv_binary(), {"send", "late", "sender"}, {.input = "by interval\n"});
  EXPECT_EQ(sent->finish().exit_code(), 0);
  EXPECT_TRUE(poller->pump_until([&] { return poller->out().find("by interval") != std::string::npos; }, kHangBound))
      << "the message never woke the poller";

  std::filesystem::remove_all(sandbox.perch("late"));
  const CapturedRun polled = finish_within(*poller, kHangBound);
  EXPECT_EQ(polled.exit_code(), 1) << polled.err;
  EXPECT_THAT(polled.err, HasSubstr("PERCH_GONE:late"));
  const auto said = [&](std::string_view text) {
    std::size_t count = 0;
    for (auto at = polled.err.find(text); at != std::string::npos; at = polled.err.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(said(notice), 1U) << polled.err;
#endif
}

}  // namespace
}  // namespace kiv::test_support
