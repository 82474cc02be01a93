/*
 * Runs the tool in a fresh sandbox per case and checks how command lines are refused or answered.
 * Malformed lines exit 2 with a usage line and create no store, and help exits 0 on standard
 * output. Commands acting for a caller that cannot be resolved exit 1 without a usage error. The
 * last test runs live commune with an unknown id and a known one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// The usage line may open the error text or follow an earlier line, such as the one naming an
// unknown command.
bool has_usage_line(const std::string& err) {
  return err.starts_with("Usage:") || err.find("\nUsage:") != std::string::npos;
}

TEST(Cli, UsageErrorsExitTwoWithAUsageLine) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"bogus"},
      {"setup"},
      {"setup", "a", "b"},
      {"stop"},
      {"stop", "a", "--all"},
      {"send"},
      {"send", "a", "b", "--nope"},
      {"deliver", "a", "b", "--deferred"},
      {"poll"},
      {"reply"},
      {"live"},
      {"live", "bogus"},
      {"live", "signoff", "me", "extra"},
  };
  for (const auto& args : command_lines) {
    const Sandbox sandbox;
    const auto result = run_kiv(sandbox, args);
    EXPECT_EQ(result.exit_code(), 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(has_usage_line(result.err)) << result.err;
    // A refused command line must leave no store directory behind.
    EXPECT_FALSE(std::filesystem::exists(sandbox.store()));
  }
}

TEST(Cli, AnUnknownCommandIsNamedInTheUsageError) {
  const Sandbox sandbox;
  // The argument carries an escape sequence; the error must show it as escaped text, never pass
  // the raw control byte through.
  const auto result = run_kiv(sandbox, {"bogus\x1b[2J"});
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_THAT(result.err, HasSubstr("unknown command 'bogus\\x1b[2J'"));
  EXPECT_TRUE(has_usage_line(result.err)) << result.err;
}

TEST(Cli, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"send", "--help"}, {"live", "-h"}}) {
    const Sandbox sandbox;
    const auto result = run_kiv(sandbox, args);
    EXPECT_EQ(result.exit_code(), 0);
    // Help is an answer asked for, so it lands on standard output with exit 0.
    EXPECT_THAT(result.out, HasSubstr("Usage:"));
  }
}

// Commands that act as "me" and cannot tell who that is fail plainly: exit 1,
// the reason and how to name oneself, and no usage error, since the command
// line itself was fine.
struct ResolutionCase {
  // Ids given perches before the command runs; only the deliver case needs one, its target.
  std::vector<std::string> set_up;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> expected_in_err;
};

TEST(Cli, CommandsThatCannotResolveTheCallerFailWithoutAUsageError) {
  const std::string unresolved = "Could not determine your perch";
  const std::vector<ResolutionCase> cases = {
      {{"targetid"}, {"deliver", "targetid"}, "test message\n", {unresolved, "kiv send"}},
      {{}, {"reply", "sometarget"}, "reply body\n", {unresolved}},
      {{}, {"send", "sometarget"}, "send body\n", {unresolved}},
      {{}, {"reboot"}, "", {unresolved}},
      {{}, {"live", "psyche-download"}, "", {unresolved}},
      {{}, {"live", "signoff", "true"}, "", {unresolved}},
      {{}, {"live", "commune"}, "world", {unresolved}},
  };
  for (const auto& c : cases) {
    const Sandbox sandbox;
    for (const auto& id : c.set_up) ASSERT_EQ(run_kiv(sandbox, {"setup", id}).exit_code(), 0);
    const auto result = run_kiv(sandbox, c.args, {.input = c.input});
    EXPECT_EQ(result.exit_code(), 1) << ::testing::PrintToString(c.args);
    for (const auto& token : c.expected_in_err) EXPECT_THAT(result.err, HasSubstr(token));
    // "sage:" matches both "Usage:" and "usage:", so neither form may appear.
    EXPECT_THAT(result.err, Not(HasSubstr("sage:")));
  }
}

TEST(Cli, LiveCommuneTakesAnIdWithoutAUsageError) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "communer"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"setup", "listener"}).exit_code(), 0);

  // An id with no perch is reported as NO_PERCH, not as a bad command line.
  const auto unknown = run_kiv(sandbox, {"live", "commune", "hello"}, {.input = "world"});
  EXPECT_THAT(unknown.err, HasSubstr("NO_PERCH:hello"));
  EXPECT_THAT(unknown.err, Not(HasSubstr("sage:")));

  // With two perches, communing as communer sends to the other one, listener, and reports one
  // message communed.
  const auto known = run_kiv(sandbox, {"live", "commune", "communer"}, {.input = "my commune message"});
  EXPECT_EQ(known.exit_code(), 0);
  EXPECT_THAT(known.err, HasSubstr("SENT:listener"));
  EXPECT_THAT(known.err, HasSubstr("COMMUNED:1"));
}

}  // namespace
