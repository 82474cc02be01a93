/*
 * Tests three text helpers in message_text.h. decode is held to the same cases as the decode in
 * decode.h; quoted_form writes out every invisible or ambiguous character of a string; status_form
 * words how a child process ended.
 */
#include "param_name.h"
#include "support/checks.h"
#include "support/message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace native_kiv::support {

namespace {

// U+FFFD, the replacement character, in UTF-8.
#define FFFD "\xEF\xBF\xBD"

// what names each instance through NamedAfterWhat; bytes go in, and text is what decode must
// return.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// Each maximal ill-formed run becomes one replacement character, so a cut-off four-byte form costs
// one while an overlong form costs one per byte.
TEST_P(Decode, ReplacesEachMaximalIllFormedSubsequenceOnce) { EXPECT_EQ(decode(GetParam().bytes), GetParam().text); }

// clang-format off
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
    NamedAfterWhat());
// clang-format on

TEST(Decode, TokenBesideInvalidBytesStillMatches) {
  std::string decoded = decode("\xFFSTOPPED:all\xC3");
  EXPECT_EQ(decoded, FFFD "STOPPED:all" FFFD);
  // The replacement characters sit outside the token, so a substring check on the decoded text
  // still finds it.
  EXPECT_NO_THROW(check_contains(decoded, "STOPPED:all", "got: "));
}

struct QuotedCase {
  const char* what;
  std::string text;
  std::string quoted;
};

class QuotedForm : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedForm, ShowsEveryInvisibleOrAmbiguousCharacter) {
  EXPECT_EQ(quoted_form(GetParam().text), GetParam().quoted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Characters, QuotedForm,
    testing::Values(
        QuotedCase{"two lines", "DEFERRED_NOTICE\nREAL_MESSAGE\n", R"("DEFERRED_NOTICE\nREAL_MESSAGE\n")"},
        QuotedCase{"empty", "", R"("")"},
        QuotedCase{"backslash", R"(a\b)", R"("a\\b")"},
        QuotedCase{"double quote", R"(say "hi")", R"("say \"hi\"")"},
        QuotedCase{"carriage return and tab", "a\r\tb", R"("a\r\tb")"},
        QuotedCase{"NUL", std::string("a\0b", 3), R"("a\0b")"},
        QuotedCase{"escape character", "\x1b[0m", R"("\u{1b}[0m")"},
        QuotedCase{"delete", "\x7f", R"("\u{7f}")"},
        QuotedCase{"combining mark after a letter", "e\xCC\x81", R"("e\u{301}")"},
        QuotedCase{"combining mark first", "\xCC\x81x", R"("\u{301}x")"},
        QuotedCase{"zero-width joiner", "a\xE2\x80\x8D" "b", R"("a\u{200d}b")"},
        QuotedCase{"right-to-left mark", "\xE2\x80\x8F", R"("\u{200f}")"},
        QuotedCase{"byte-order mark", "\xEF\xBB\xBF", R"("\u{feff}")"},
        QuotedCase{"private use", "\xEE\x80\x80", R"("\u{e000}")"},
        QuotedCase{"supplementary private use", "\xF3\xB0\x80\x80", R"("\u{f0000}")"},
        QuotedCase{"unassigned", "\xCD\xB8", R"("\u{378}")"},
        QuotedCase{"no-break space", "a\xC2\xA0" "b", R"("a\u{a0}b")"},
        QuotedCase{"ideographic space", "\xE3\x80\x80", R"("\u{3000}")"},
        QuotedCase{"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
        QuotedCase{"paragraph separator", "\xE2\x80\xA9", R"("\u{2029}")"},
        QuotedCase{"plain space", "a b ", R"("a b ")"},
        QuotedCase{"single quote", "it's", R"("it's")"},
        QuotedCase{"non-ASCII letters", "h\xC3\xA9llo \xCE\xB1\xCE\xB2 \xE6\xBC\xA2",
                   "\"h\xC3\xA9llo \xCE\xB1\xCE\xB2 \xE6\xBC\xA2\""},
        QuotedCase{"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuotedCase{"replacement character", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""}),
    NamedAfterWhat());
// clang-format on

TEST(StatusForm, LabelsAnExitCodeAsAnExitStatus) {
  // An exit code appears as it is under the exit-status label, 0 and 255 alike.
  EXPECT_EQ(status_form({1, 0}), "exit status: 1");
  EXPECT_EQ(status_form({0, 0}), "exit status: 0");
  EXPECT_EQ(status_form({255, 0}), "exit status: 255");
}

// Here the first member is -1 and the second is the signal number; only the number is shown, never
// a signal name.
TEST(StatusForm, NamesTheSignalOfAChildEndedByOne) {
  // SIGKILL's number, written out: Windows has no such signal, yet the form is
  // the same on every platform.
  constexpr int kKillSignal = 9;
  EXPECT_EQ(status_form({-1, kKillSignal}), "signal: 9");
}

}  // namespace

}  // namespace native_kiv::support
