// Perch ids and the unique names writers give their files.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "names.h"

namespace {

TEST(Ids, AcceptsTheSafeSet) {
  for (const std::string& id :
       std::vector<std::string>{"a", "Z", "0", "_x", "testbird-w1", "a.b_c-d", std::string(64, 'x')}) {
    EXPECT_TRUE(kiv::is_valid_id(id)) << id;
  }
}

// Refused: empty, dot names, a leading dot or dash, separators, whitespace, control and NUL bytes,
// non-ASCII bytes, other punctuation, and 65 characters.
TEST(Ids, RefusesEverythingElse) {
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", ".hidden", "-dash", "a/b", "/abs", "a b", "tab\t", "new\nline",
                                std::string("nul\0x", 5), "\xc3\xbc", "star*", std::string(65, 'x')}) {
    EXPECT_FALSE(kiv::is_valid_id(id)) << kiv::printable(id);
  }
}

TEST(Ids, PrintableEscapesWhatATerminalWouldInterpret) {
  EXPECT_EQ(kiv::printable(std::string("a\nb\0\\\x1b", 6)), "a\\x0ab\\x00\\x5c\\x1b");
}

// A generator that is not reset between calls must never repeat a name, must always produce names
// that compare greater than the previous one as strings, and must give the tag back through
// tag_of_name even when the tag itself holds dots.
TEST(UniqueName, NamesAreDistinctSortInCreationOrderAndKeepTheirTag) {
  kiv::NameGenerator names;
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 10'000; ++i) {
    const std::string name = names.next("sender.with-dots");
    EXPECT_TRUE(seen.insert(name).second) << name;
    // previous starts empty, so for the first name this only requires it to be non-empty.
    EXPECT_LT(previous, name);
    EXPECT_EQ(kiv::tag_of_name(name), "sender.with-dots");
    previous = name;
  }
}

TEST(UniqueName, ForeignNamesHaveNoTag) {
  // None of these has the generated shape: too few fields, or a clock field that is too short or
  // holds a letter. So each has no tag, and the empty name has none either.
  for (const char* name : {"", "notes.txt", "a.b.c.d.e", "123.1.2.3.x", "00000000000000000x0.1.2.3.x"}) {
    EXPECT_EQ(kiv::tag_of_name(name), "") << name;
  }
}

TEST(UniqueName, OnlyNamesOfTheGeneratedShapeAndTagCountAsGenerated) {
  kiv::NameGenerator names;
  const std::string made = names.next("live");
  EXPECT_TRUE(kiv::is_generated_name(made, "live"));
  // Each variant breaks one thing: a suffix, a lost last character, another tag, a leading dot, or
  // a single character in a field. Offsets 0, 19 and 20 put the clock in the first 19 characters,
  // followed by a dot and then the pid. "live" and its dot take the last five characters, so
  // size() - 6 is the last character of the random part, where an uppercase letter is refused.
  for (const std::string& name :
       std::vector<std::string>{made + ".bak", made.substr(0, made.size() - 1), names.next("alive"), "." + made,
                                std::string(made).replace(0, 1, "x"),                // the clock
                                std::string(made).replace(20, 1, "x"),               // the pid
                                std::string(made).erase(19, 1),                      // a dot
                                std::string(made).replace(made.size() - 6, 1, "A"),  // the random part
                                "123.1.2.3.live"}) {
    EXPECT_FALSE(kiv::is_generated_name(name, "live")) << name;
  }
}

}  // namespace
