/*
 * Checks that kiv::is_valid_id accepts ids of up to 64 characters made of letters, digits, dot,
 * underscore and dash, and refuses leading dots or dashes, other characters and longer ids. Also
 * checks that kiv::printable writes control bytes and the backslash as \xNN escapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics.h"
#include "names.h"

namespace {

TEST(Ids, AcceptsTheSafeSet) {
  for (const std::string& id : std::vector<std::string>{"a", "Z", "0", "_x", "testbird-w1", "a.b_c-d", std::string(64, 'x')}) {
    EXPECT_TRUE(kiv::is_valid_id(id)) << id;
  }
}

TEST(Ids, RefusesEverythingElse) {
  for (const std::string& id : std::vector<std::string>{"", ".", "..", ".hidden", "-dash", "a/b", "/abs", "a b", "tab\t", "new\nline",
                               std::string("nul\0x", 5), "\xc3\xbc", "star*", std::string(65, 'x')}) {
    EXPECT_FALSE(kiv::is_valid_id(id)) << kiv::printable(id);
  }
}

TEST(Ids, PrintableEscapesWhatATerminalWouldInterpret) {
  EXPECT_EQ(kiv::printable(std::string("a\nb\0\\\x1b", 6)), "a\\x0ab\\x00\\x5c\\x1b");
}

}  // namespace
