/*
 * Checks perch_info_json against exact expected strings, escaping included. It also checks the
 * exact set of entries write_perch lays out, and that it throws when the perch's parent is not a
 * directory. Each test that touches the disk works in its own sandbox home.
 */
#include "scenarios/perch_fixture.h"
#include "support/sandbox_home.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace native_kiv::scenarios {

namespace {

using support::read_whole_file;
using support::SandboxHome;
using support::setup_home_for;
using support::write_whole_file;

// The record for the listening perch, compared byte for byte, so any change of key order, spacing
// or a trailing line feed in perch_info_json fails here.
constexpr std::string_view kNormalRecord =
    R"({"kiv_id":"testbird","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"listener"})";
// The worker's record; it differs from the one above only in the id and the state.
constexpr std::string_view kWorkerRecord =
    R"({"kiv_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"working"})";

TEST(PerchFixture, RecordsAreByteExact) {
  EXPECT_EQ(perch_info_json("testbird", "listener"), kNormalRecord);
  EXPECT_EQ(perch_info_json("testbird-w1", "working"), kWorkerRecord);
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
  EXPECT_EQ(read_whole_file(perch / "info.json"), kWorkerRecord);
  std::size_t entries = 0;
  // Counts every entry in the perch, so an extra file fails the test as well as a missing one; the
  // three are inbox, ready and info.json.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(perch)) ++entries;
  EXPECT_EQ(entries, 3U);
}

// create_directories cannot make a directory where a regular file stands, and the resulting error
// must surface as filesystem_error.
TEST(PerchFixture, WritingIntoAMissingTreeThrows) {
  SandboxHome home = setup_home_for("/k");
  // Not in the tree itself: a plain file stands where the perch's parent should be.
  write_whole_file(home.path() / "kivery", "");
  EXPECT_THROW(write_perch(home.path() / "kivery", "testbird", "listener"), std::filesystem::filesystem_error);
}

}  // namespace

}  // namespace native_kiv::scenarios
