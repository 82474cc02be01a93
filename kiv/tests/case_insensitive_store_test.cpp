#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_kiv.h"

// On a file system that does not tell upper from lower case (macOS's by
// default), kivery/bob is the directory of Bob's perch once Bob has one. The
// fixture shows the tool what it then sees under bob: Bob's perch, record and
// all, found by the name bob.

namespace {

using kiv::test_support::names_in;
using kiv::test_support::read_file;
using kiv::test_support::kHangBound;
using kiv::test_support::run_kiv;
using kiv::test_support::run_kiv_within;
using kiv::test_support::Sandbox;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

void plant_bobs_perch_as_bob_lower(const Sandbox& sandbox) {
  ASSERT_EQ(run_kiv(sandbox, {"setup", "Bob"}).exit_code(), 0);
  std::filesystem::rename(sandbox.perch("Bob"), sandbox.perch("bob"));
}

struct Command {
  std::vector<std::string> args;
  std::string input;
};

TEST(CaseInsensitiveStore, NoCommandTakesThePerchOfAnIdThatDiffersOnlyInCaseForItsOwn) {
  const std::vector<Command> commands = {
      {{"setup", "bob"}, ""},
      {{"setup", "bob", "--worker"}, ""},
      {{"poll", "bob", "--setup", "--once"}, ""},
      {{"poll", "bob", "--once"}, ""},
      {{"send", "bob", "alice"}, "for bob\n"},
      {{"send", "bob", "alice", "--deferred"}, "for bob\n"},
      {{"deliver", "bob", "alice"}, "for bob\n"},
      {{"stop", "bob"}, ""},
      {{"reboot", "bob"}, ""},
      {{"live", "psyche-download", "bob"}, ""},
      {{"live", "signoff", "true", "bob"}, ""},
  };
  for (const auto& command : commands) {
    const std::string line = ::testing::PrintToString(command.args);
    const Sandbox sandbox;
    plant_bobs_perch_as_bob_lower(sandbox);
    const std::string record = read_file(sandbox.perch("bob") / "info.json");
    // A poller that took the perch for its own would wait for ever.
    const auto result = run_kiv_within(sandbox, command.args, kHangBound, {.input = command.input});
    EXPECT_EQ(result.exit_code(), 1) << line << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr("kiv: kivery/bob holds the perch of 'Bob'")) << line;
    EXPECT_THAT(result.err, Not(HasSubstr(":bob"))) << line << " reported success";
    // Bob's perch is as Bob left it.
    EXPECT_EQ(read_file(sandbox.perch("bob") / "info.json"), record) << line;
    EXPECT_THAT(names_in(sandbox.perch("bob") / "inbox"), IsEmpty()) << line;
    EXPECT_THAT(names_in(sandbox.perch("bob") / "deferred"), IsEmpty()) << line;
  }
}

// Without a planted perch: where the store's file system does not tell case
// apart (the Windows tree runs under Wine, which looks names up as Windows
// does) the second id is refused; where it does, each has a perch of its own.
TEST(CaseInsensitiveStore, TheSecondIdIsRefusedWhereTheStoreIgnoresCaseElseEachHasItsOwnPerch) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "Bob"}).exit_code(), 0);
  const bool ignores_case = std::filesystem::exists(sandbox.perch("BOB"));
  SCOPED_TRACE(ignores_case ? "the store ignores case" : "the store tells case apart");
  const std::string bobs_record = read_file(sandbox.perch("Bob") / "info.json");
  const auto result = run_kiv(sandbox, {"setup", "bob"});
  if (ignores_case) {
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("kiv: kivery/bob holds the perch of 'Bob'"));
    EXPECT_EQ(names_in(sandbox.store() / "kivery"), std::vector<std::string>{"Bob"});
    EXPECT_EQ(read_file(sandbox.perch("Bob") / "info.json"), bobs_record);
  } else {
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(read_file(sandbox.perch("Bob") / "info.json"), bobs_record);
    EXPECT_THAT(read_file(sandbox.perch("bob") / "info.json"), HasSubstr(R"("kiv_id":"bob")"));
  }
}

// What concerns every perch still goes over it: stop --all removes it.
TEST(CaseInsensitiveStore, StopAllStillRemovesThePerch) {
  const Sandbox sandbox;
  plant_bobs_perch_as_bob_lower(sandbox);
  const auto result = run_kiv(sandbox, {"stop", "--all"});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox.perch("bob")));
}

}  // namespace
