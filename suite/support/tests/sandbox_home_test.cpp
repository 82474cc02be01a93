#include "support/cases.h"
#include "support/sandbox_home.h"
#include "support/utf8_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace native_kiv::support {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SandboxHome, HoldsBothSettingsFilesByteExact) {
  SandboxHome home = setup_home_for("/opt/kiv/bin/kiv");
  EXPECT_TRUE(home.path().is_absolute());
  EXPECT_EQ(read_file(home.path() / ".claude/settings.json"),
            R"({"env":{"KIV":"/opt/kiv/bin/kiv","LIVE":"/opt/kiv/bin/kiv live"},"hooks":{}})");
  EXPECT_EQ(read_file(home.path() / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 3U) << "only .claude and its two files";
}

TEST(SandboxHome, BackslashesInTheToolPathBecomeForwardSlashes) {
  EXPECT_EQ(settings_json(R"(C:\tools\kiv\kiv.exe)"),
            R"({"env":{"KIV":"C:/tools/kiv/kiv.exe","LIVE":"C:/tools/kiv/kiv.exe live"},"hooks":{}})");
}

TEST(SandboxHome, LivesInTheSystemsTemporaryDirectory) {
  SandboxHome home = setup_home_for("/k");
  EXPECT_EQ(home.path(), std::filesystem::temp_directory_path() / home.path().filename()) << utf8_text(home.path());
}

TEST(SandboxHome, TwoHomesAreDistinct) {
  SandboxHome first = setup_home_for("/k");
  SandboxHome second = setup_home_for("/k");
  EXPECT_NE(first.path(), second.path());
}

TEST(SandboxHome, FailingCaseLeavesNoHomeBehind) {
  std::filesystem::path left;
  try {
    SandboxHome home = setup_home_for("/k");
    left = home.path();
    write_whole_file(home.path() / ".vsk-data", "written by the case");
    fail("the case's check failed");
  } catch (const CaseFailure&) {
  }
  ASSERT_FALSE(left.empty());
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(SandboxHome, RemovalIgnoresWhatItCannotRemove) {
  std::filesystem::path path;
  {
    SandboxHome home = setup_home_for("/k");
    path = home.path();
    // Removed under the handle's feet: dropping it must not throw.
    std::filesystem::remove_all(path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SandboxHome, ReadOnlyFilesAndFoldersAreRemovedWithTheHome) {
  std::filesystem::path path;
  {
    SandboxHome home = setup_home_for("/k");
    path = home.path();
    // Windows deletes no read-only file unless told to; a tool may leave one.
    std::filesystem::create_directories(path / ".vsk" / "sealed");
    write_whole_file(path / ".vsk" / "sealed" / "record", "kept");
    for (const char* sealed : {".vsk/sealed/record", ".vsk/sealed"}) {
      std::filesystem::permissions(path / sealed,
                                   std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SandboxHome, HomeHeldOpenWhenItsCaseEndedIsRemovedAtTheEndOfTheRun) {
  std::filesystem::path path;
  {
    SandboxHomes homes;
    // Open while the home goes, as a file a process the tool left behind
    // holds: Windows refuses to delete it then.
    std::optional<std::ofstream> held;
    {
      SandboxHome home(homes.create(), "/k", &homes);
      path = home.path();
      held.emplace(path / "held");
      ASSERT_TRUE(held->is_open());
    }
    held.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A directory to sweep that no other run of the program sweeps.
class DeadRunSweep : public testing::Test {
 protected:
  TemporaryDirectory directory_{"native_kiv_sweep_test-"};

  // A home named after `lock`, with a file in it.
  std::filesystem::path home_of(const RunLock& lock) {
    const std::filesystem::path home = directory_.path() / utf8_path(lock.stem() + "-abc123");
    std::filesystem::create_directories(home / ".claude");
    write_whole_file(home / ".claude" / "settings.json", "{}");
    return home;
  }
  std::size_t locks() const { return run_naming::lock_files_in(directory_.path()).size(); }
};

TEST_F(DeadRunSweep, HomesOfARunStillGoingStay) {
  RunLock alive(directory_.path());
  ASSERT_TRUE(alive.held());
  const std::filesystem::path home = home_of(alive);
  remove_homes_of_dead_runs(directory_.path());
  EXPECT_TRUE(std::filesystem::exists(home / ".claude" / "settings.json"));
  EXPECT_EQ(locks(), 1U);
}

TEST_F(DeadRunSweep, HomesOfARunThatDiedGoWithItsLock) {
  std::filesystem::path home;
  {
    // Given up without its name removed: what a run killed outright leaves.
    RunLock dead(directory_.path());
    ASSERT_TRUE(dead.held());
    home = home_of(dead);
  }
  RunLock alive(directory_.path());
  const std::filesystem::path other_home = home_of(alive);
  remove_homes_of_dead_runs(directory_.path());
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(std::filesystem::exists(other_home));
  EXPECT_EQ(locks(), 1U) << "the dead run's lock stayed, or the live one went";
}

TEST_F(DeadRunSweep, ALockWhoseNameWasRemovedLeavesNothing) {
  {
    RunLock ended(directory_.path());
    ASSERT_TRUE(ended.held());
    ended.remove_name();
  }
  EXPECT_EQ(locks(), 0U);
}

TEST_F(DeadRunSweep, EachRunHasALockAndAStemOfItsOwn) {
  RunLock first(directory_.path());
  RunLock second(directory_.path());
  ASSERT_TRUE(first.held() && second.held());
  EXPECT_NE(first.stem(), second.stem());
  EXPECT_TRUE(first.stem().starts_with(run_naming::kPrefix)) << first.stem();
  EXPECT_EQ(locks(), 2U);
}

constexpr std::string_view kNormalRecord =
    R"({"kiv_id":"testbird","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"listener"})";
constexpr std::string_view kWorkerRecord =
    R"({"kiv_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"working"})";

TEST(PerchFixture, RecordsAreByteExact) {
  EXPECT_EQ(perch_info_json("testbird", "listener"), kNormalRecord);
  EXPECT_EQ(perch_info_json("testbird", "listener").size(), 130U);
  EXPECT_EQ(perch_info_json("testbird-w1", "working"), kWorkerRecord);
  EXPECT_EQ(perch_info_json("testbird-w1", "working").size(), 132U);
}

TEST(PerchFixture, ValuesAreEscapedAsJsonStrings) {
  EXPECT_EQ(perch_info_json("a\"b\\c", "x\ny\tz\x01\x1f"),
            R"({"kiv_id":"a\"b\\c","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
            R"("session_id":"test-session","state":"x\ny\tz\u0001\u001f"})");
  // UTF-8 stands as itself.
  EXPECT_EQ(perch_info_json("\xc3\xa9", "s").substr(0, 14), "{\"kiv_id\":\"\xc3\xa9\"");
}

TEST(PerchFixture, PerchHoldsAnEmptyInboxAnEmptyMarkerAndItsRecord) {
  SandboxHome home = setup_home_for("/k");
  const std::filesystem::path kivery = home.path() / ".vsk" / "kivery";
  std::filesystem::create_directories(kivery);
  write_perch(kivery, "testbird-w1", "working");
  const std::filesystem::path perch = kivery / "testbird-w1";
  EXPECT_TRUE(std::filesystem::is_directory(perch / "inbox"));
  EXPECT_TRUE(std::filesystem::is_empty(perch / "inbox"));
  EXPECT_TRUE(std::filesystem::is_regular_file(perch / "ready"));
  EXPECT_EQ(std::filesystem::file_size(perch / "ready"), 0U);
  EXPECT_EQ(read_file(perch / "info.json"), kWorkerRecord);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(perch)) ++entries;
  EXPECT_EQ(entries, 3U);
}

TEST(PerchFixture, WritingIntoAMissingTreeThrows) {
  SandboxHome home = setup_home_for("/k");
  // Not in the tree itself: a plain file stands where the perch's parent should be.
  write_whole_file(home.path() / "kivery", "");
  EXPECT_THROW(write_perch(home.path() / "kivery", "testbird", "listener"), std::filesystem::filesystem_error);
}

}  // namespace

}  // namespace native_kiv::support
