#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using ::testing::HasSubstr;

// Every path in the sandbox with its size: a refused command changes nothing.
std::map<std::string, std::uintmax_t> snapshot(const Sandbox& sandbox) {
  std::map<std::string, std::uintmax_t> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.home())) {
    tree[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return tree;
}

TEST(BadInput, IdsOutsideTheSafeSetAreRefusedAndNothingIsCreated) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "good"}).exit_code(), 0);
  const auto before = snapshot(sandbox);

  // Paths that would lead out of the store end up inside the sandbox, where
  // the snapshot sees whatever they create.
  const std::vector<std::string> bad_ids = {
      "",
      ".",
      "..",
      "../escape",
      "a/b",
      (sandbox.home() / "absolute").string(),
      ".hidden",
      "sp ace",
      "\xc3\xbcmlaut",
      "new\nline",
      std::string(65, 'x'),
  };
  // Every bad id as a perch, a receiver and a sender; one of them in every
  // other place where an id stands.
  std::vector<std::vector<std::string>> command_lines;
  for (const std::string& id : bad_ids) {
    command_lines.push_back({"setup", id});
    command_lines.push_back({"send", id, "good"});
    command_lines.push_back({"send", "good", id});
  }
  const std::string id = "../escape";
  for (auto args : std::vector<std::vector<std::string>>{{"poll", id, "--setup", "--once"},
                                                         {"deliver", id, "good"},
                                                         {"reply", id, "good"},
                                                         {"reply", "good", id},
                                                         {"stop", id},
                                                         {"reboot", id},
                                                         {"live", "commune", id},
                                                         {"live", "psyche-download", id},
                                                         {"live", "signoff", "true", id},
                                                         {"setup", "--", "-dash"}}) {
    command_lines.push_back(std::move(args));
  }

  for (const auto& args : command_lines) {
    const auto result = run_kiv(sandbox, args, {.input = "body"});
    EXPECT_EQ(result.exit_code(), 1) << ::testing::PrintToString(args) << result.err;
    EXPECT_THAT(result.err, HasSubstr("INVALID_ID"));
    EXPECT_EQ(snapshot(sandbox), before) << ::testing::PrintToString(args);
  }
}

}  // namespace
