// The formats shared with other programs: message files and perch records.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "formats.h"

namespace {

// All 256 byte values in order, 0 to 255, so a body holds NUL, newlines and bytes above 127.
std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// The header's byte count is set to body.size() and the body is appended right after the encoded
// header. An empty body, every byte value, and a body of two newlines and a NUL must all come back
// whole. So decoding must not end the body at a newline or a NUL.
TEST(MessageFormat, RoundTripsAnyBody) {
  for (const std::string& body :
       std::vector<std::string>{std::string(), every_byte_value(), std::string("\n\n\0", 3)}) {
    const kiv::MessageHeader header{"alice", std::string(kiv::kKindReply), "2026-01-01T00:00:00Z", body.size()};
    const std::string file = kiv::encode_header(header) + body;
    const kiv::DecodedMessage decoded = kiv::decode_message(file);
    EXPECT_EQ(decoded.header.from, "alice");
    EXPECT_EQ(decoded.header.kind, kiv::kKindReply);
    EXPECT_EQ(decoded.header.sent, "2026-01-01T00:00:00Z");
    EXPECT_EQ(decoded.body, body);
  }
}

TEST(MessageFormat, RefusesFilesThatAreNotWholeMessages) {
  // A valid header saying 3 bytes; the last two cases give it 2 and 4 bytes of body, so the count
  // must match exactly.
  const std::string ok_header = R"({"from":"bob","kind":"message","sent":"x","bytes":3})";
  // The other cases are: empty input, no header line, a header that is not an object, no "from", a
  // "from" with a path part, and a negative byte count.
  for (const std::string& file : std::vector<std::string>{
           std::string(), std::string("no header line"), "[1,2]\nabc",
           R"({"kind":"message","sent":"x","bytes":3})"
           "\nabc",
           R"({"from":"../bob","kind":"message","sent":"x","bytes":3})"
           "\nabc",
           R"({"from":"bob","kind":"message","sent":"x","bytes":-3})"
           "\nabc",
           ok_header + "\nab",    // cut short
           ok_header + "\nabcd",  // longer than it says
       }) {
    // Each case must throw CorruptRecord specifically; any other exception fails the test.
    EXPECT_THROW(kiv::decode_message(file), kiv::CorruptRecord) << file;
  }
}

// A record as the agent host's tools write it, byte for byte.
constexpr std::string_view kWorkerRecord =
    R"({"kiv_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
    R"("session_id":"test-session","state":"working"})";

// Parsing and then to_json must give back the same bytes, so to_json keeps this field order and
// spacing.
TEST(PerchInfo, ReadsAndWritesTheSharedRecordFormatExactly) {
  const kiv::PerchInfo info = kiv::parse_perch_info(kWorkerRecord, "testbird-w1");
  EXPECT_EQ(info.pid, 999999);
  EXPECT_EQ(info.session_id, "test-session");
  EXPECT_TRUE(info.is_worker());
  EXPECT_EQ(kiv::to_json(info), kWorkerRecord);
}

// The second argument is the expected id. The last record is refused because its kiv_id is
// "other", not "x"; the ones before it lack "state" or give pid as a string.
TEST(PerchInfo, RefusesRecordsThatCannotBeTrusted) {
  for (const std::string& text : std::vector<std::string>{
           std::string(),
           std::string("{not json"),
           std::string("[]"),
           std::string(R"({"kiv_id":"x","pid":1,"mode":"listen","started":"s","session_id":"s"})"),
           std::string(R"({"kiv_id":"x","pid":"1","mode":"listen","started":"s","session_id":"s","state":"x"})"),
           std::string(R"({"kiv_id":"other","pid":1,"mode":"listen","started":"s","session_id":"s","state":"x"})"),
       }) {
    EXPECT_THROW(kiv::parse_perch_info(text, "x"), kiv::CorruptRecord) << text;
  }
}

}  // namespace
