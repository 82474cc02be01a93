/*
 * Checks the sandbox home a case runs the tool in: setup_home_for makes a fresh absolute directory
 * straight under the system temporary directory, holding only .claude with settings.json and
 * LIVE_AGENT_IDS.json, and the settings carry the tool path with backslashes turned into forward
 * slashes. Most tests drop the SandboxHome handle, either by leaving scope or by a CaseFailure
 * unwinding through it, and then check that the whole directory is gone, even with read-only
 * entries, deep symbolic links, or a home removed beforehand. The last test hands the home to
 * RunHomes while a file in it is still open, so the home goes once the RunHomes ends.
 */
#include "support/case_failure.h"
#include "support/run_homes.h"
#include "support/sandbox_home.h"
#include "support/temporary_directory.h"
#include "support/utf8_path.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace native_kiv::support {

namespace {

TEST(SandboxHome, HoldsBothSettingsFilesByteExact) {
  SandboxHome home = setup_home_for("/opt/kiv/bin/kiv");
  EXPECT_TRUE(home.path().is_absolute());
  // KIV is the tool path as given, and LIVE is that path followed by " live".
  EXPECT_EQ(read_whole_file(home.path() / ".claude/settings.json"),
            R"({"env":{"KIV":"/opt/kiv/bin/kiv","LIVE":"/opt/kiv/bin/kiv live"},"hooks":{}})");
  EXPECT_EQ(read_whole_file(home.path() / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  std::size_t entries = 0;
  // The recursive walk counts .claude and the two files in it: 3 entries.
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 3U) << "only .claude and its two files";
}

TEST(SandboxHome, BackslashesInTheToolPathBecomeForwardSlashes) {
  // settings_json builds the text alone, with no home created.
  EXPECT_EQ(settings_json(R"(C:\tools\kiv\kiv.exe)"),
            R"({"env":{"KIV":"C:/tools/kiv/kiv.exe","LIVE":"C:/tools/kiv/kiv.exe live"},"hooks":{}})");
}

TEST(SandboxHome, LivesInTheSystemsTemporaryDirectory) {
  SandboxHome home = setup_home_for("/k");
  // Equal only if the home sits directly in the temporary directory, not in a folder below it.
  EXPECT_EQ(home.path(), std::filesystem::temp_directory_path() / home.path().filename()) << utf8_text(home.path());
}

TEST(SandboxHome, TwoHomesAreDistinct) {
  SandboxHome first = setup_home_for("/k");
  SandboxHome second = setup_home_for("/k");
  EXPECT_NE(first.path(), second.path());
}

TEST(SandboxHome, FailingCaseLeavesNoHomeBehind) {
  std::filesystem::path left;
  // fail throws CaseFailure; unwinding destroys the home before the catch runs.
  try {
    SandboxHome home = setup_home_for("/k");
    left = home.path();
    // A file the case wrote must go along with the files setup made.
    write_whole_file(home.path() / ".vsk-data", "written by the case");
    fail("the case's check failed");
  } catch (const CaseFailure&) {
  }
  // Without this, an empty path would make the exists check below pass for no reason.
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
    // Write permission is taken from the file and also from its folder, so on POSIX the file
    // cannot be unlinked until the folder is writable again, and this test expects removal to
    // handle that.
    for (const char* sealed : {".vsk/sealed/record", ".vsk/sealed"}) {
      std::filesystem::permissions(path / sealed,
                                   std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

#ifndef _WIN32
// A tool may leave symbolic links in its home, to a directory outside it or to
// nothing; the links go with the home and what they name stays. Deeper than
// the walk's descriptors, too.
TEST(SandboxHome, LinksLeftInTheHomeGoWithItAndWhatTheyNameStays) {
  const TemporaryDirectory outside("native_kiv_link_target-");
  write_whole_file(outside.path() / "kept", "not the home's");
  std::filesystem::path path;
  {
    SandboxHome home = setup_home_for("/k");
    path = home.path();
    std::filesystem::path deep = path / ".vsk";
    // 40 nested "d" folders, deeper than the walk's descriptors reach.
    for (int level = 0; level < 40; ++level) deep /= "d";
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory_symlink(outside.path(), deep / "to-outside");
    std::filesystem::create_directory_symlink(outside.path(), path / ".vsk" / "to-outside");
    // Points at a path that never exists.
    std::filesystem::create_symlink(path / "nowhere", path / "dangling");
  }
  // symlink_status does not follow links, so even a dangling link left at the home's path would
  // count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << utf8_text(path);
  // The target's contents are unchanged, so removal did not follow the links into it.
  EXPECT_EQ(read_whole_file(outside.path() / "kept"), "not the home's");
}
#endif

TEST(SandboxHome, HomeHeldOpenWhenItsCaseEndedIsRemovedAtTheEndOfTheRun) {
  std::filesystem::path path;
  {
    RunHomes homes;
    // Open while the home goes, as a file a process the tool left behind
    // holds: Windows refuses to delete it then.
    std::optional<std::ofstream> held;
    {
      // Built with a pointer to homes, so what it cannot remove when dropped is left for the
      // RunHomes to remove.
      SandboxHome home(homes.create(), "/k", &homes);
      path = home.path();
      // Opened inside the home before the handle is dropped, and kept open while it is.
      held.emplace(path / "held");
      ASSERT_TRUE(held->is_open());
    }
    // Closed only after the handle is gone; the RunHomes ending next removes what stayed.
    held.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace

}  // namespace native_kiv::support
