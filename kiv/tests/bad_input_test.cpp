#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using kiv::testing::run_kiv;
using kiv::testing::Sandbox;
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
  const std::vector<std::string> bad_ids = {
      "", ".", "..", "../escape", "a/b", "/tmp/abs", ".hidden", "sp ace", "\xc3\xbcmlaut", "new\nline",
      std::string(65, 'x'),
  };
  for (const std::string& id : bad_ids) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"setup", id},          {"poll", id, "--setup", "--once"}, {"send", "good", id},   {"send", id, "good"},
        {"deliver", id, "good"}, {"reply", id, "good"},            {"reply", "good", id},  {"stop", id},
        {"reboot", id},          {"live", "commune", id},          {"live", "signoff", id}, {"setup", "--", id},
    };
    for (const auto& args : command_lines) {
      const Sandbox sandbox;
      ASSERT_EQ(run_kiv(sandbox, {"setup", "good"}).exit_code, 0);
      const auto before = snapshot(sandbox);
      const auto result = run_kiv(sandbox, args, {.input = "body"});
      EXPECT_EQ(result.exit_code, 1) << ::testing::PrintToString(args) << result.err;
      EXPECT_THAT(result.err, HasSubstr("INVALID_ID"));
      EXPECT_EQ(snapshot(sandbox), before) << ::testing::PrintToString(args);
    }
  }
}

}  // namespace
