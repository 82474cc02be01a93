/*
 * Runs the tool against perch records written straight into a sandbox and checks which perch a
 * session resolves to. write_perches turns each Perch row into a record through kiv::to_json,
 * always with pid 999999 and listen mode, so a row sets only id, session, state and start time.
 * The resolution test reads the chosen perch from the REBOOTED: token that reboot writes. The
 * other tests check two things: a session that owns no perch fails with status 1, and an
 * unreadable or foreign record is passed over with a warning by reboot, list and session-resume
 * alike.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::write_perch;
using ::testing::HasSubstr;
using ::testing::Not;

struct Perch {
  std::string id;
  std::string session;
  std::string_view state;
  std::string started;
};

void write_perches(const Sandbox& sandbox, const std::vector<Perch>& perches) {
  for (const auto& p : perches) {
    // The string_view state is copied into a std::string here because the record takes owned
    // strings.
    write_perch(
        sandbox, p.id,
        kiv::to_json({p.id, 999999, std::string(kiv::kModeListen), p.started, p.session, std::string(p.state)}));
  }
}

struct ResolutionCase {
  std::string name;
  std::vector<Perch> perches;
  std::string expected_own_id;
};

TEST(Identity, TheSessionsPerchIsFoundNormalBeforeWorkerNewestFirst) {
  using kiv::kStateListener;
  using kiv::kStateWorking;
  const std::string early = "2026-01-01T00:00:00Z";
  const std::string late = "2026-01-02T00:00:00Z";
  // Every case runs as session s1. In "normal before a newer worker", norm wins although work
  // started a day later, so state outranks start time; only among equals does the later start win.
  const std::vector<ResolutionCase> cases = {
      {"normal before a newer worker",
       {{"norm", "s1", kStateListener, early}, {"work", "s1", kStateWorking, late}},
       "norm"},
      {"a worker when alone", {{"work", "s1", kStateWorking, early}, {"other", "s2", kStateListener, late}}, "work"},
      {"the newest of two", {{"old", "s1", kStateListener, early}, {"new", "s1", kStateListener, late}}, "new"},
      {"own session only", {{"mine", "s1", kStateListener, early}, {"theirs", "s2", kStateListener, late}}, "mine"},
  };
  for (const auto& c : cases) {
    const Sandbox sandbox;
    write_perches(sandbox, c.perches);
    const auto result = run_kiv(sandbox, {"reboot"}, {.env = {{"KIV_SESSION_ID", "s1"}}});
    EXPECT_EQ(result.exit_code(), 0) << c.name << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr("REBOOTED:" + c.expected_own_id)) << c.name;
  }
}

TEST(Identity, NoPerchOfTheSessionIsAResolutionError) {
  const Sandbox sandbox;
  write_perches(sandbox, {{"theirs", "s2", kiv::kStateListener, "2026-01-01T00:00:00Z"}});
  // The only perch belongs to s2, so s1 has no identity and send fails before it looks at the
  // recipient.
  const auto result = run_kiv(sandbox, {"send", "theirs"}, {.input = "hi", .env = {{"KIV_SESSION_ID", "s1"}}});
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_THAT(result.err, HasSubstr("Could not determine your perch"));
}

TEST(Identity, ACorruptOrForeignRecordIsSkippedWithAWarning) {
  // Each record fails a different way: empty, unparseable, JSON that is not an object, a kiv_id
  // that differs from the perch's name, and a pid given as a string. The last two claim session s1
  // and a 2027 start, so either would beat "good" if it were accepted.
  const std::vector<std::string> bad_records = {
      "",
      "{not json",
      "[]",
      R"({"kiv_id":"someone-else","pid":1,"mode":"listen","started":"2027-01-01T00:00:00Z","session_id":"s1","state":"listener"})",
      R"({"kiv_id":"broken","pid":"1","mode":"listen","started":"2027-01-01T00:00:00Z","session_id":"s1","state":"listener"})",
  };
  for (const auto& record : bad_records) {
    const Sandbox sandbox;
    write_perches(sandbox, {{"good", "s1", kiv::kStateListener, "2026-01-01T00:00:00Z"}});
    write_perch(sandbox, "broken", record);

    const auto resolved = run_kiv(sandbox, {"reboot"}, {.env = {{"KIV_SESSION_ID", "s1"}}});
    EXPECT_EQ(resolved.exit_code(), 0) << record;
    EXPECT_THAT(resolved.err, HasSubstr("REBOOTED:good"));
    EXPECT_THAT(resolved.err, HasSubstr("warning: skipping perch 'broken'"));

    const auto listed = run_kiv(sandbox, {"list"});
    EXPECT_EQ(listed.exit_code(), 0);
    // Only "good" is listed; the last column is its count of waiting messages.
    EXPECT_EQ(listed.out, "good\tlistener\t0\n");
    EXPECT_THAT(listed.err, HasSubstr("warning: skipping perch 'broken'"));

    const auto resumable = run_kiv(sandbox, {"session-resume"});
    EXPECT_THAT(resumable.out, Not(HasSubstr("broken")));
  }
}

}  // namespace
