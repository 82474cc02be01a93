/*
 * Holds decode to one replacement character per maximal ill-formed subsequence, with one
 * parameterised case per kind of bad input, and checks that a token next to bad bytes can still be
 * found.
 */
#include "support/checks.h"
#include "support/decode.h"

#include <gtest/gtest.h>

namespace native_kiv::support {
namespace {

// U+FFFD, the replacement character, in UTF-8.
#define FFFD "\xEF\xBF\xBD"

struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// A cut-off prefix that could still have become valid counts as one subsequence and gets one
// replacement. Bytes that could never continue, as in the overlong and surrogate cases, each get
// their own.
TEST_P(Decode, ReplacesEachMaximalIllFormedSubsequenceOnce) { EXPECT_EQ(decode(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Sequences, Decode,
    testing::Values(DecodeCase{"valid text passes byte for byte", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\r\n",
                               "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\r\n"},
                    DecodeCase{"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
                    DecodeCase{"lone continuation byte", "a\x80z", "a" FFFD "z"},
                    DecodeCase{"never-valid lead bytes", "\xC0\xAF\xFF", FFFD FFFD FFFD},
                    DecodeCase{"overlong three-byte form", "\xE0\x80\x80", FFFD FFFD FFFD},
                    DecodeCase{"truncated three-byte form", "\xE1\x80" "A", FFFD "A"},
                    DecodeCase{"truncated four-byte form", "\xF0\x90\x80" "A", FFFD "A"},
                    DecodeCase{"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                    DecodeCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                    DecodeCase{"truncated at end of stream", "ok\xF0\x9F\x98", "ok" FFFD},
                    DecodeCase{"a real U+FFFD stays one", FFFD, FFFD}),
    [](const testing::TestParamInfo<DecodeCase>& param_info) {
      std::string name = param_info.param.what;
      for (char& c : name) {
        // googletest parameter names allow only letters, digits and underscores, and the cast
        // keeps isalnum from seeing a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(Decode, TokenBesideInvalidBytesStillMatches) {
  std::string decoded = decode("\xFFSTOPPED:all\xC3");
  EXPECT_EQ(decoded, FFFD "STOPPED:all" FFFD);
  EXPECT_NO_THROW(check_contains(decoded, "STOPPED:all", "got: "));
}

}  // namespace
}  // namespace native_kiv::support
