// GoogleTest's sharding is how a CI matrix or a remote-execution build spreads
// the cases over machines: three shards together must run each case once.
#include "process/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using native_kiv::process::Child;
using native_kiv::process::SpawnRequest;

// The case names a GoogleTest JSON report says were run.
std::vector<std::string> cases_run(const fs::path& report) {
  std::ifstream in(report);
  // parse throws when the report is missing or malformed, which fails the case.
  nlohmann::json json = nlohmann::json::parse(in);
  std::vector<std::string> names;
  for (const auto& suite : json.at("testsuites")) {
    for (const auto& test : suite.at("testsuite")) {
      // A case listed with any other result, or with none, is not counted as run.
      if (test.value("result", "") == "COMPLETED") names.push_back(test.at("name").get<std::string>());
    }
  }
  return names;
}

std::vector<std::string> listed_cases() {
  // --gtest_list_tests prints the case names without running any case.
  SpawnRequest request{.program = NATIVE_KIV, .args = {"--gtest_list_tests"}, .pipe_stdin = true};
  Child child = Child::spawn(request);
  auto captured = native_kiv::process::communicate(child, std::nullopt);
  EXPECT_EQ(captured.exit_code(), 0);
  std::vector<std::string> names;
  std::istringstream lines(captured.out);
  for (std::string line; std::getline(lines, line);) {
    // Windows programs end their lines of text with a carriage return too.
    if (line.ends_with('\r')) line.pop_back();
    // Case names sit two spaces in under their suite's line, so "  Foo" gives "Foo" and suite
    // lines are skipped.
    if (line.rfind("  ", 0) == 0) names.push_back(line.substr(2));
  }
  return names;
}

TEST(Sharding, ThreeShardsRunEachCaseExactlyOnce) {
  constexpr int kShards = 3;
  // The process id in the name keeps concurrent runs of this test from sharing report files.
  const fs::path dir = fs::temp_directory_path() / ("native_kiv-shards-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<Child> shards;
  for (int index = 0; index < kShards; ++index) {
    SpawnRequest request{
        .program = NATIVE_KIV,
        .args = {"--gtest_output=json:" + (dir / (std::to_string(index) + ".json")).string()},
        .env_edits = {{"GTEST_TOTAL_SHARDS", std::to_string(kShards)}, {"GTEST_SHARD_INDEX", std::to_string(index)}},
        .pipe_stdin = true};
    // All shards are started before any is waited for, so they run at the same time.
    shards.push_back(Child::spawn(request));
  }
  std::map<std::string, int> runs;
  for (int index = 0; index < kShards; ++index) {
    // The shard must end before its report is read, because the report is written when it exits.
    native_kiv::process::communicate(shards[index], std::nullopt);
    auto names = cases_run(dir / (std::to_string(index) + ".json"));
    EXPECT_FALSE(names.empty()) << "shard " << index << " ran nothing";
    for (const auto& name : names) ++runs[name];
  }
  fs::remove_all(dir);

  const auto listed = listed_cases();
  // 22 is the number of cases the program lists, so adding or removing a case means changing it.
  ASSERT_EQ(listed.size(), 22U);
  // operator[] gives 0 for a listed case that no shard ran, so its name is reported.
  for (const auto& name : listed) EXPECT_EQ(runs[name], 1) << name;
  EXPECT_EQ(runs.size(), listed.size());
}

}  // namespace
