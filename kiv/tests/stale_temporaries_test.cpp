// Temporary files of writers that stalled: a writer that outlived its own
// temporary says what happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::PausePoint;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;
using kiv::test_support::start_paused_kiv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

// Older than any writer still at work may be: the tool's limit is an hour.
void make_stale(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

struct Sweeper {
  std::string what;
  // Runs a command that sweeps stale temporaries; a command that goes on
  // running afterwards is returned, to be ended with the test.
  std::function<std::unique_ptr<CapturedProcess>(const Sandbox&)> sweep;
};

// A sender stalled for over an hour between writing its message and storing
// it (a stopped terminal job, a suspended machine) finds its temporary file
// swept. The perch is there all along, so NO_PERCH would mislead.
TEST(StaleTemporaries, ASenderWhoseMessageWasSweptAsStaleSaysSo) {
  const std::vector<Sweeper> sweepers = {
      {"cleanup-session",
       [](const Sandbox& sandbox) {
         EXPECT_EQ(run_kiv(sandbox, {"cleanup-session"}).exit_code, 0);
         return std::unique_ptr<CapturedProcess>();
       }},
      {"a poller starting",
       [](const Sandbox& sandbox) {
         auto poller = start_kiv(sandbox, {"poll", "recv"});
         EXPECT_TRUE(poller->await_err("POLLING:recv", kPatience)) << poller->err();
         return poller;
       }},
  };
  for (const auto& sweeper : sweepers) {
    SCOPED_TRACE(sweeper.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
    PausePoint written(sandbox, "message-written");
    auto sender = start_paused_kiv(sandbox, {"send", "recv", "me"}, written, {.input = "late\n"});
    ASSERT_TRUE(written.await_reached(*sender, kPatience)) << sender->err();
    const auto tmp = sandbox.perch("recv") / "tmp";
    const auto temporaries = names_in(tmp);
    ASSERT_EQ(temporaries.size(), 1u);
    make_stale(tmp / temporaries.front());
    const auto still_running = sweeper.sweep(sandbox);
    ASSERT_FALSE(fs::exists(tmp / temporaries.front()));
    written.release();

    const auto sent = sender->finish();
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_THAT(sent.err,
                HasSubstr("kiv: the message was cleared as stale before it could be stored; send it again\n"));
    EXPECT_THAT(sent.err, Not(HasSubstr("NO_PERCH")));
    EXPECT_THAT(sent.err, Not(HasSubstr("SENT:")));
    EXPECT_THAT(names_in(sandbox.perch("recv") / "inbox"), IsEmpty());
  }
}

}  // namespace
