// Temporary files of writers that died or stalled: swept once stale, and only
// ours; a writer that outlived its own temporary says what happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "names.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::PausePoint;
using kiv::test_support::read_file;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;
using kiv::test_support::start_paused_kiv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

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
         EXPECT_EQ(run_kiv(sandbox, {"cleanup-session"}).exit_code(), 0);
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
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code(), 0);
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
    EXPECT_EQ(sent.exit_code(), 1);
    EXPECT_THAT(sent.err,
                HasSubstr("kiv: the message was cleared as stale before it could be stored; send it again\n"));
    EXPECT_THAT(sent.err, Not(HasSubstr("NO_PERCH")));
    EXPECT_THAT(sent.err, Not(HasSubstr("SENT:")));
    EXPECT_THAT(names_in(sandbox.perch("recv") / "inbox"), IsEmpty());
  }
}

// The agent host's directory, with an empty registry of live agents, and a
// perch "agent".
fs::path host_directory_with_agent(const Sandbox& sandbox) {
  const auto host = sandbox.home() / ".claude";
  fs::create_directories(host);
  std::ofstream(host / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
  EXPECT_EQ(run_kiv(sandbox, {"setup", "agent"}).exit_code(), 0);
  return host;
}

// The registry is rewritten through a temporary file beside it. A rewrite
// sweeps the stale ones a killed rewrite left; what merely looks like one,
// and one a rewrite may still be writing, stays.
TEST(StaleTemporaries, ARegistryRewriteSweepsOnlyStaleTemporariesOfItsOwn) {
  const Sandbox sandbox;
  const auto host = host_directory_with_agent(sandbox);
  kiv::NameGenerator names;
  const std::string stale_ours = "." + names.next("live");
  const std::string fresh_ours = "." + names.next("live");
  const std::vector<std::string> stale_foreign = {
      ".notes.live",                      // not a name we make
      "." + names.next("json"),           // made for another purpose
      names.next("live"),                 // without the leading '.'
      "." + names.next("live") + ".bak",  // one of ours, copied by someone
      "." + names.next("live").replace(20, 1, "x"),
  };
  for (const auto& name : std::vector<std::string>{stale_ours, fresh_ours}) std::ofstream(host / name) << "{";
  for (const auto& name : stale_foreign) std::ofstream(host / name) << "{";
  make_stale(host / stale_ours);
  for (const auto& name : stale_foreign) make_stale(host / name);

  ASSERT_EQ(run_kiv(sandbox, {"live", "psyche-download", "agent"}).exit_code(), 0);

  std::vector<std::string> kept = stale_foreign;
  kept.insert(kept.end(), {fresh_ours, "LIVE_AGENT_IDS.json"});
  EXPECT_THAT(names_in(host), UnorderedElementsAreArray(kept));
  EXPECT_EQ(read_file(host / "LIVE_AGENT_IDS.json"), R"({"ids":["agent"],"last_used":"agent"})");
}

TEST(StaleTemporaries, WhatARewriteKilledMidwayLeavesIsSweptOnceStale) {
  for (const auto& killed : std::vector<std::vector<std::string>>{
           {"live", "commune", "agent"}, {"live", "psyche-download", "agent"}, {"live", "signoff", "agent"}}) {
    SCOPED_TRACE(killed[1]);
    const Sandbox sandbox;
    const auto host = host_directory_with_agent(sandbox);
    PausePoint written(sandbox, "live-registry-written");
    auto rewrite = start_paused_kiv(sandbox, killed, written, {.input = "hello\n"});
    ASSERT_TRUE(written.await_reached(*rewrite, kPatience)) << rewrite->err();
    rewrite->kill_outright();
    rewrite->finish();
    auto left = names_in(host);
    std::erase(left, "LIVE_AGENT_IDS.json");
    ASSERT_EQ(left.size(), 1u);

    // A fresh one may be a rewrite at work: it stays until it is stale.
    ASSERT_EQ(run_kiv(sandbox, {"live", "psyche-download", "agent"}).exit_code(), 0);
    EXPECT_TRUE(fs::exists(host / left.front()));
    make_stale(host / left.front());
    ASSERT_EQ(run_kiv(sandbox, {"live", "psyche-download", "agent"}).exit_code(), 0);
    EXPECT_THAT(names_in(host), UnorderedElementsAreArray({"LIVE_AGENT_IDS.json"}));
  }
}

}  // namespace
