// Runs the whole suite against faulty_kiv once per fault, reads every case's
// outcome from the suite's GoogleTest JSON report, and holds each outcome, and
// every failure message byte for byte, to the data of expected_outcomes.cpp.

#include "expected_outcomes.h"
#include "json_report_text.h"
#include "printed_report.h"
#include "process/process.h"
#include "support/temporary_directory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native_kiv::selftest {
namespace {

// ---- Reading the suite's report --------------------------------------------

// One case as the suite's GoogleTest JSON report gives it.
struct ReportedCase {
  std::string name;
  // The failure messages, without the location GoogleTest frames each with;
  // none for a case that passed.
  std::vector<std::string> failures;
};

// GoogleTest reports a failure as "<file>:<line>\nFailed\n<message>". A text
// in any other shape is kept whole, so that it shows in the comparison.
std::string message_of(std::string_view failure) {
  constexpr std::string_view kFraming = "\nFailed\n";
  const std::size_t location_end = failure.find('\n');
  if (location_end == std::string_view::npos || !failure.substr(location_end).starts_with(kFraming)) {
    return std::string(failure);
  }
  return std::string(failure.substr(location_end + kFraming.size()));
}

// The cases of the report at `path`, in the order the report lists them.
// Throws when the file cannot be read or parsed.
std::vector<ReportedCase> read_suite_report(const std::filesystem::path& path) {
  std::vector<ReportedCase> cases;
  for (ReportedTest& test : read_json_report(path)) {
    ReportedCase reported{std::move(test.name), {}};
    for (const std::string& failure : test.failures) reported.failures.push_back(message_of(failure));
    cases.push_back(std::move(reported));
  }
  return cases;
}

// ---- The suite run against each fault --------------------------------------

// How one run of the suite against a fault ended, and what it wrote.
struct FaultRunOutcome {
  process::ExitStatus status;
  process::Captured streams;
};

// The suite against faulty_kiv with `fault` injected, its JSON report written to `report`.
FaultRunOutcome run_suite(std::string_view fault, const std::filesystem::path& report) {
  process::SpawnRequest request{
      .program = NATIVE_KIV_FAULTY,
      .args = {"--gtest_output=json:" + report.string()},
      .env_edits =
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
  const FaultRunOutcome run = run_suite(expectation().fault, report);
  ASSERT_TRUE(std::filesystem::exists(report))
      << "the suite wrote no report; exit code " << run.status.code << ", signal " << run.status.signal << ", stderr:\n"
      << run.streams.err;
  const std::vector<ReportedCase> cases = read_suite_report(report);

  EXPECT_EQ(names_of(cases), std::vector<std::string>(case_names().begin(), case_names().end()));
  const std::vector<std::string> printed = lines_of(run.streams.out);
  for (const ReportedCase& reported : cases) {
    // What the suite printed of the case shows what the tool did: a case that
    // failed only here is seen whole, its tool runs with their timings.
    EXPECT_EQ(reported.failures, expected_failures(expectation(), reported.name))
        << "case " << reported.name << "; what the suite printed of it:\n"
        << report_of(printed, reported.name);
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
