// The Unicode code the support layer carries so that Windows needs no ICU,
// held to ICU itself: the UTF-8 reading and the property tables.

#include "param_name.h"
#include "support/unicode_properties.h"
#include "support/unicode_property_tables_source.h"
#include "support/utf8.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace native_kiv::support {

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

std::string hex(char32_t c) {
  std::ostringstream out;
  out << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
  return out.str();
}

std::string hex_bytes(std::string_view bytes) {
  std::ostringstream out;
  for (char byte : bytes) {
    out << std::hex << std::uppercase << static_cast<unsigned>(static_cast<unsigned char>(byte)) << ' ';
  }
  return out.str();
}

// Reads `bytes` through to the end with both readers in step, each step
// expected to take the same bytes and give the same code point, or both to
// call them ill-formed. Returns where they first part, or nothing.
std::string first_difference_from_icu(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 icu_code_point;
    U8_NEXT(data, i, length, icu_code_point);
    const auto icu_length = static_cast<std::size_t>(i - start);
    const bool icu_well_formed = icu_code_point >= 0;
    const Utf8Step step = next_utf8_step(bytes, static_cast<std::size_t>(start));
    if (step.length != icu_length || step.well_formed != icu_well_formed ||
        (step.well_formed && step.code_point != static_cast<char32_t>(icu_code_point))) {
      std::ostringstream out;
      out << "bytes " << hex_bytes(bytes) << "at offset " << start << ": ICU reads " << icu_length << " byte(s) as "
          << (icu_well_formed ? hex(static_cast<char32_t>(icu_code_point)) : "ill-formed") << ", the suite "
          << step.length << " byte(s) as " << (step.well_formed ? hex(step.code_point) : "ill-formed");
      return out.str();
    }
  }
  return "";
}

TEST(Utf8AgreesWithIcu, OnEveryWellFormedCodePoint) {
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    std::array<char, U8_MAX_LENGTH> bytes;
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, static_cast<UChar32>(c));
    const Utf8Step step = next_utf8_step({bytes.data(), static_cast<std::size_t>(length)}, 0);
    ASSERT_TRUE(step.well_formed && step.code_point == c && step.length == static_cast<std::size_t>(length)) << hex(c);
  }
}

TEST(Utf8AgreesWithIcu, OnEveryPairOfBytes) {
  for (unsigned first = 0; first <= 0xFF; ++first) {
    for (unsigned second = 0; second <= 0xFF; ++second) {
      ASSERT_EQ(first_difference_from_icu(std::string{static_cast<char>(first), static_cast<char>(second)}), "");
    }
  }
}

// Which sequences are well formed depends only on which of these ranges each
// byte falls in; a range's first and last byte stand for it.
constexpr std::array<char, 24> kBytesAtRangeEdges = {
    '\x00', '\x7F',                                  // ASCII
    '\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF',  // continuations, split where a lead narrows the second byte
    '\xC0', '\xC1',                                  // leads of overlong forms only
    '\xC2', '\xDF',                                  // two-byte leads
    '\xE0', '\xE1', '\xEC', '\xED', '\xEE', '\xEF',  // three-byte leads
    '\xF0', '\xF1', '\xF3', '\xF4',                  // four-byte leads
    '\xF5', '\xFF',                                  // never in UTF-8
};

TEST(Utf8AgreesWithIcu, OnEverySequenceOfUpToFourBytesAtRangeEdges) {
  constexpr std::size_t kEdges = kBytesAtRangeEdges.size();
  std::size_t sequences = 1;
  for (std::size_t length = 1; length <= 4; ++length) {
    sequences *= kEdges;
    // Sequence n has the edge bytes its base-kEdges digits pick.
    for (std::size_t n = 0; n < sequences; ++n) {
      std::string bytes;
      for (std::size_t rest = n; bytes.size() < length; rest /= kEdges) bytes += kBytesAtRangeEdges[rest % kEdges];
      ASSERT_EQ(first_difference_from_icu(bytes), "");
    }
  }
}

struct PropertyCase {
  const char* what;
  bool (*from_tables)(char32_t);
  bool (*from_icu)(char32_t);
};

class UnicodePropertyTables : public testing::TestWithParam<PropertyCase> {};

TEST_P(UnicodePropertyTables, AgreeWithIcuOnEveryCodePoint) {
  std::vector<char32_t> disagreements;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (GetParam().from_tables(c) != GetParam().from_icu(c)) disagreements.push_back(c);
  }
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " code points disagree, the first "
                                     << hex(disagreements.front()) << "; rewrite the tables with\n  "
                                     << kRegenerateUnicodePropertyTables;
}

INSTANTIATE_TEST_SUITE_P(Properties, UnicodePropertyTables,
                         testing::Values(PropertyCase{"EscapedGeneralCategory", has_escaped_general_category,
                                                      icu_has_escaped_general_category},
                                         PropertyCase{"GraphemeExtend", is_grapheme_extend, icu_is_grapheme_extend}),
                         NamedAfterWhat());

TEST(UnicodePropertyTables, CommittedFileIsWhatTheGeneratorWritesFromThisIcu) {
  const std::string committed = read_whole_file(UNICODE_PROPERTY_TABLES_FILE);
  const std::string generated = unicode_property_tables_source();
  const auto [in_committed, in_generated] = std::ranges::mismatch(committed, generated);
  EXPECT_TRUE(in_committed == committed.end() && in_generated == generated.end())
      << UNICODE_PROPERTY_TABLES_FILE << " differs from line " << 1 + std::count(committed.begin(), in_committed, '\n')
      << " on from what ICU " << U_ICU_VERSION_SHORT << " (Unicode " << U_UNICODE_VERSION
      << ") gives; rewrite it with\n  " << kRegenerateUnicodePropertyTables << "\nand review the difference.";
}

}  // namespace

}  // namespace native_kiv::support
