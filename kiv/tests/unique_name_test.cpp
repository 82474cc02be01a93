/*
 * Checks that NameGenerator's names are unique, ordered and keep their tag, and that tag_of_name
 * finds no tag in names it did not make.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "names.h"

namespace {

TEST(UniqueName, NamesAreDistinctSortInCreationOrderAndKeepTheirTag) {
  kiv::NameGenerator names;
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 10'000; ++i) {
    const std::string name = names.next("sender.with-dots");
    EXPECT_TRUE(seen.insert(name).second) << name;
    // The first round compares with an empty string, which sorts before any name made.
    EXPECT_LT(previous, name);
    EXPECT_EQ(kiv::tag_of_name(name), "sender.with-dots");
    previous = name;
  }
}

TEST(UniqueName, ForeignNamesHaveNoTag) {
  for (const char* name : {"", "notes.txt", "a.b.c.d.e", "123.1.2.3.x", "00000000000000000x0.1.2.3.x"}) {
    EXPECT_EQ(kiv::tag_of_name(name), "") << name;
  }
}

}  // namespace
