// The command patterns the fault table's rules are written in match exactly
// the command lines they describe.

#include "faulty_kiv/fault_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace native_kiv::selftest {
namespace {

// One row: a pattern, the arguments after the program name, and whether fits must accept them.
struct Example {
  std::string_view pattern;
  std::vector<std::string> args;
  bool fits;
};

// Rows pair each fit with a near miss: an argument too many or too few, a literal word where "*"
// would pass, a final "..." matching no further arguments, and a leading "..." that does not act
// as a wildcard.
const Example kExamples[] = {
    {"list", {"list"}, true},
    {"list", {"list", "extra"}, false},
    {"list", {}, false},
    {"deliver *", {"deliver", "targetid"}, true},
    {"deliver *", {"deliver", "recvr", "senderid"}, false},
    {"deliver * *", {"deliver", "targetid"}, false},
    {"deliver nosuchid *", {"deliver", "nosuchid", "fromid"}, true},
    {"deliver nosuchid *", {"deliver", "recvr", "senderid"}, false},
    {"send * * --deferred", {"send", "parent", "notifier", "--deferred"}, true},
    {"send * *", {"send", "parent", "notifier", "--deferred"}, false},
    {"poll ...", {"poll"}, true},
    {"poll ...", {"poll", "parent", "--setup", "--once"}, true},
    {"poll parent ...", {"poll", "p2ptest", "--setup", "--once"}, false},
    {"...", {}, true},
    {"... poll", {"x", "poll"}, false},
};

TEST(CommandPattern, FitsExactlyTheCommandLinesItDescribes) {
  for (const Example& example : kExamples) {
    // The message names the pattern and the arguments, so a failing row can be found.
    EXPECT_EQ(fits(example.pattern, example.args), example.fits)
        << example.pattern << " against " << testing::PrintToString(example.args);
  }
}

}  // namespace
}  // namespace native_kiv::selftest
