// Runs the whole suite against faulty_kiv once per fault and holds every
// case's outcome, and every failure message byte for byte, to the data of
// expected_outcomes.cpp.

#include "expected_outcomes.h"
#include "support/sandbox_home.h"
#include "suite_report.h"
#include "process/process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace native_kiv::selftest {
namespace {

struct SuiteRun {
  process::ExitStatus status;
  process::Captured streams;
};

// The suite against faulty_kiv with `fault` injected, its JSON report written to `report`.
SuiteRun run_suite(std::string_view fault, const std::filesystem::path& report) {
  process::SpawnRequest request{
      NATIVE_KIV_FAULTY,
      {"--gtest_output=json:" + report.string()},
      {
          {"KIV_FAULT", std::string(fault)},
          // The expected outcomes are those of a run outside any agent
          // session, of every case, in one process.
          {"KIV_SESSION_ID", std::nullopt},
          {"GTEST_FILTER", std::nullopt},
          {"GTEST_TOTAL_SHARDS", std::nullopt},
          {"GTEST_SHARD_INDEX", std::nullopt},
      },
  };
  process::Child suite = process::Child::spawn(request);
  process::Captured streams = process::communicate(suite, std::nullopt);
  return {suite.wait(), std::move(streams)};
}

std::vector<std::string> names_of(const std::vector<ReportedCase>& cases) {
  std::vector<std::string> names;
  for (const ReportedCase& reported : cases) names.push_back(reported.name);
  return names;
}

class FaultInjection : public testing::TestWithParam<std::size_t> {
 protected:
  const FaultExpectation& expectation() const { return fault_expectations()[GetParam()]; }
};

TEST_P(FaultInjection, EveryCaseEndsAsExpected) {
  const support::TemporaryDirectory scratch("native_kiv_selftest.");
  const std::filesystem::path report = scratch.path() / "report.json";
  const SuiteRun run = run_suite(expectation().fault, report);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the suite wrote no report; exit code " << run.status.code
                                               << ", signal " << run.status.signal << ", stderr:\n"
                                               << run.streams.err;
  const std::vector<ReportedCase> cases = read_suite_report(report);

  EXPECT_EQ(names_of(cases), std::vector<std::string>(case_names().begin(), case_names().end()));
  for (const ReportedCase& reported : cases) {
    EXPECT_EQ(reported.failures, expected_failures(expectation(), reported.name)) << "case " << reported.name;
  }
  EXPECT_EQ(run.status.success(), expectation().failures.empty())
      << "exit code " << run.status.code << ", signal " << run.status.signal;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, testing::Range<std::size_t>(0, fault_expectations().size()),
                         [](const testing::TestParamInfo<std::size_t>& run) {
                           return std::string(display_name(fault_expectations()[run.param]));
                         });

}  // namespace
}  // namespace native_kiv::selftest
