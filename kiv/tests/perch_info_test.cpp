/*
 * Checks that a perch record parsed and written back keeps the shared format byte for byte, and
 * that a missing field, a wrong type, non-object JSON or a mismatched id is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics.h"
#include "formats.h"

namespace {

// A record as the agent host's tools write it, byte for byte.
constexpr std::string_view kWorkerRecord =
    R"({"kiv_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"working"})";

TEST(PerchInfo, ReadsAndWritesTheSharedRecordFormatExactly) {
  const kiv::PerchInfo info = kiv::parse_perch_info(kWorkerRecord, "testbird-w1");
  EXPECT_EQ(info.pid, 999999);
  EXPECT_EQ(info.session_id, "test-session");
  EXPECT_TRUE(info.is_worker());
  // Writing back must give the same bytes, so to_json has to keep this field order and formatting.
  EXPECT_EQ(kiv::to_json(info), kWorkerRecord);
}

TEST(PerchInfo, RefusesRecordsThatCannotBeTrusted) {
  for (const std::string& text : std::vector<std::string>{
           std::string(),
           std::string("{not json"),
           std::string("[]"),
           std::string(R"({"kiv_id":"x","pid":1,"mode":"listen","started":"s","session_id":"s"})"),
           std::string(R"({"kiv_id":"x","pid":"1","mode":"listen","started":"s","session_id":"s","state":"x"})"),
           std::string(R"({"kiv_id":"other","pid":1,"mode":"listen","started":"s","session_id":"s","state":"x"})"),
       }) {
    // The second argument is the id the record must name, so the "other" case fails on that alone.
    EXPECT_THROW(kiv::parse_perch_info(text, "x"), kiv::CorruptRecord) << text;
  }
}

}  // namespace
