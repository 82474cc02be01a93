/*
 * Drives the tool end to end, in a fresh Sandbox for each test or case, through setting up,
 * listing, stopping, resuming and cleaning up perches, and through the live commands. Those
 * commands rewrite the registry file under .claude in the sandbox home. Some records are written
 * by hand with write_perch and carry pid 999999, which the cleanup test takes for a process that
 * has ended. Perches made by setup record the running test process instead. Most checks read the
 * tokens the tool writes to standard error (READY:, STOPPED:, CLEANED:) and the exact lines it
 * prints to standard output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kiv::test_support::Sandbox;
using kiv::test_support::read_file;
using kiv::test_support::run_kiv;
using kiv::test_support::write_perch;

TEST(Lifecycle, SetupLaysOutAPrivatePerchThatListAndStopSee) {
  const Sandbox sandbox;
  const auto setup = run_kiv(sandbox, {"setup", "testid"}, {.env = {{"KIV_SESSION_ID", "s-1"}}});
  ASSERT_EQ(setup.exit_code(), 0);
  EXPECT_THAT(setup.err, HasSubstr("READY:testid"));

  const auto perch = sandbox.perch("testid");
  // ready is left as an empty marker file.
  EXPECT_EQ(std::filesystem::file_size(perch / "ready"), 0u);
  // std::regex, not MatchesRegex: GoogleTest's own regular expressions on
  // Windows know no brackets or counts.
  const std::string record = read_file(perch / "info.json");
  // The record must match exactly: keys in this order, a numeric pid, and the start time as a UTC
  // timestamp to the second.
  EXPECT_TRUE(std::regex_match(
      record, std::regex(R"(\{"kiv_id":"testid","pid":[0-9]+,"mode":"listen","started":"[0-9]{4}-[0-9]{2}-[0-9]{2})"
                         R"(T[0-9]{2}:[0-9]{2}:[0-9]{2}Z","session_id":"s-1","state":"listener"\})")))
      << record;
#ifndef _WIN32
  // Windows has no permission bits: the store takes the access rules of the
  // folder it is made in.
  for (const auto& dir : {sandbox.store(), sandbox.store() / "kivery", perch, perch / "inbox"}) {
    // Every directory on the way to the perch, down to inbox, must be owner-only.
    EXPECT_EQ(kiv::test_support::permissions(dir), 0700u) << dir;
  }
  EXPECT_EQ(kiv::test_support::permissions(perch / "info.json"), 0600u);
  EXPECT_EQ(kiv::test_support::permissions(perch / "ready"), 0600u);
#endif

  const auto worker = run_kiv(sandbox, {"setup", "helper", "--worker"});
  ASSERT_EQ(worker.exit_code(), 0);
  // list prints one tab-separated line per perch: id, state, and waiting messages. The worker
  // shows as "working", and helper is printed before testid.
  EXPECT_EQ(run_kiv(sandbox, {"list"}).out, "helper\tworking\t0\ntestid\tlistener\t0\n");

  const auto stop = run_kiv(sandbox, {"stop", "testid"});
  EXPECT_EQ(stop.exit_code(), 0);
  EXPECT_THAT(stop.err, HasSubstr("STOPPED:testid"));
  // stop removes the whole perch directory, not just its record.
  EXPECT_FALSE(std::filesystem::exists(perch));

  const auto stop_all = run_kiv(sandbox, {"stop", "--all"});
  EXPECT_EQ(stop_all.exit_code(), 0);
  EXPECT_THAT(stop_all.err, HasSubstr("STOPPED:helper"));
  EXPECT_THAT(stop_all.err, HasSubstr("STOPPED:all"));
  // stop --all empties kivery but leaves the directory itself in place.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.store() / "kivery"));
}

// In a home where kiv never ran, every command that only looks succeeds and
// creates nothing.
TEST(Lifecycle, LookingCommandsSucceedInAnEmptyHomeAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
  };
  // Each case pairs a command with the token it must still print on standard error when there is
  // nothing to act on.
  for (const auto& c : std::vector<Case>{{{"list"}, "No kivs."},
                                         {{"stop", "nosuchid"}, "STOPPED:nosuchid"},
                                         {{"stop", "--all"}, "STOPPED:all"},
                                         {{"session-resume"}, "No kivs to resume."},
                                         {{"cleanup-session"}, "CLEANED:0"}}) {
    const Sandbox sandbox;
    const auto result = run_kiv(sandbox, c.args, {.env = {{"KIV_SESSION_ID", "s-1"}}});
    EXPECT_EQ(result.exit_code(), 0) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_THAT(result.err, HasSubstr(c.token));
    // Not even the store directory may appear: looking must not create it.
    EXPECT_FALSE(std::filesystem::exists(sandbox.store())) << c.args[0];
  }
}

constexpr const char* kNormalRecord =
    R"({"kiv_id":"testbird","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"listener"})";
constexpr const char* kWorkerRecord =
    R"({"kiv_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"working"})";

TEST(Lifecycle, SessionResumeNamesNormalPerchesOfAnySessionButNoWorker) {
  // An empty session, the records' own session and an unrelated one must all give the same answer.
  for (const std::string& session : std::vector<std::string>{"", "test-session", "another-session"}) {
    const Sandbox sandbox;
    write_perch(sandbox, "testbird", kNormalRecord);
    write_perch(sandbox, "testbird-w1", kWorkerRecord);
    const auto result = run_kiv(sandbox, {"session-resume"}, {.env = {{"KIV_SESSION_ID", session}}});
    EXPECT_EQ(result.exit_code(), 0);
    // Only the normal perch is named; the worker testbird-w1 is left out whatever the session.
    EXPECT_EQ(result.out, "testbird\n") << "session '" << session << "'";
  }
}

TEST(Lifecycle, CleanupSessionRemovesOnlyThisSessionsPerchesWhoseProcessEnded) {
  const Sandbox sandbox;
  write_perch(sandbox, "testbird", kNormalRecord);  // test-session, pid 999999: gone
  write_perch(sandbox, "testbird-w1", kWorkerRecord);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "alive"}, {.env = {{"KIV_SESSION_ID", "test-session"}}}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "elsewhere"}, {.env = {{"KIV_SESSION_ID", "other"}}}).exit_code(), 0);

  // CLEANED:2 counts testbird and testbird-w1, which are both in test-session with pid 999999.
  // alive is in the same session but its process runs, and elsewhere belongs to another session.
  const auto result = run_kiv(sandbox, {"cleanup-session"}, {.env = {{"KIV_SESSION_ID", "test-session"}}});
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_THAT(result.err, HasSubstr("CLEANED:2"));
  // "alive" recorded this test process as its owner, which still runs.
  EXPECT_EQ(run_kiv(sandbox, {"list"}).out, "alive\tlistener\t0\nelsewhere\tlistener\t0\n");
}

// The live commands keep the agent host's registry of live agents current.
TEST(Lifecycle, LiveCommandsJoinAndLeaveTheLiveAgents) {
  const Sandbox sandbox;
  const auto registry = sandbox.home() / ".claude" / "LIVE_AGENT_IDS.json";
  std::filesystem::create_directories(registry.parent_path());
  // The registry is seeded with no ids and no last_used.
  std::ofstream(registry) << R"({"ids":[],"last_used":""})";
  ASSERT_EQ(run_kiv(sandbox, {"setup", "agent"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"send", "agent", "friend"}, {.input = "hello"}).exit_code(), 0);

  const auto downloaded = run_kiv(sandbox, {"live", "psyche-download", "agent"});
  EXPECT_EQ(downloaded.exit_code(), 0);
  EXPECT_THAT(downloaded.out, StartsWith(R"({"kiv_id":"agent",)"));
  // The downloaded record ends with counts: the one message sent above is waiting, and none is
  // deferred.
  EXPECT_THAT(downloaded.out, EndsWith(R"("state":"listener","waiting":1,"deferred":0})"
                                       "\n"));
  // psyche-download adds the id and makes it last_used.
  EXPECT_EQ(read_file(registry), R"({"ids":["agent"],"last_used":"agent"})");

  EXPECT_EQ(run_kiv(sandbox, {"live", "signoff", "agent"}).exit_code(), 0);
  // signoff drops the id but keeps last_used, and marks the record signed-off, so session-resume
  // no longer names it.
  EXPECT_EQ(read_file(registry), R"({"ids":[],"last_used":"agent"})");
  EXPECT_THAT(read_file(sandbox.perch("agent") / "info.json"), HasSubstr(R"("state":"signed-off")"));
  EXPECT_EQ(run_kiv(sandbox, {"session-resume"}).out, "");

  // With "true" before the id, signoff also stops the perch and deletes its directory.
  const auto gone = run_kiv(sandbox, {"live", "signoff", "true", "agent"});
  EXPECT_THAT(gone.err, HasSubstr("STOPPED:agent"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.perch("agent")));
}

// Every rewrite of the registry leaves out the ids that have no perch (any
// more), whatever its change, and keeps the rest of it as it is.
TEST(Lifecycle, IdsWithoutAPerchLeaveTheLiveAgentsWhenTheRegistryIsRewritten) {
  struct Rewrite {
    std::vector<std::string> args;
    std::string registry_after;
  };
  // In every row, never-set-up and stopped leave ids, while peer and the unknown "host" key stay.
  // psyche-download appends agent after peer, commune leaves agent out, and signoff keeps
  // last_used at "stopped".
  const std::vector<Rewrite> rewrites = {
      {{"live", "psyche-download", "agent"}, R"({"ids":["peer","agent"],"last_used":"agent","host":1})"},
      {{"live", "commune", "agent"}, R"({"ids":["peer"],"last_used":"agent","host":1})"},
      {{"live", "signoff", "agent"}, R"({"ids":["peer"],"last_used":"stopped","host":1})"},
  };
  for (const auto& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.args[1]);
    const Sandbox sandbox;
    for (const char* id : {"agent", "peer", "stopped"}) ASSERT_EQ(run_kiv(sandbox, {"setup", id}).exit_code(), 0);
    // stopped is set up and then stopped, so the registry names an id whose perch no longer
    // exists.
    ASSERT_EQ(run_kiv(sandbox, {"stop", "stopped"}).exit_code(), 0);
    const auto registry = sandbox.home() / ".claude" / "LIVE_AGENT_IDS.json";
    std::filesystem::create_directories(registry.parent_path());
    std::ofstream(registry) << R"({"ids":["never-set-up","peer","stopped"],"last_used":"stopped","host":1})";

    // Every rewrite gets "hello" as input; commune is the one that may read it.
    const auto result = run_kiv(sandbox, rewrite.args, {.input = "hello"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(read_file(registry), rewrite.registry_after);
  }
}

}  // namespace
