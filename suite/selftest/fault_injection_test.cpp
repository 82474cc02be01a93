// Runs the whole suite against faulty_kiv once per fault, reads every case's
// outcome from the suite's GoogleTest JSON report, and holds each outcome, and
// every failure message byte for byte, to the data of expected_outcomes.cpp.
// Under Wine a row may run a second time, for one stated reason alone
// (second_attempt_reason).

#include "expected_outcomes.h"
#include "json_report_text.h"
#include "late_poller.h"
#include "printed_report.h"
#include "process/process.h"
#include "support/temporary_directory.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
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

// The suite against faulty_kiv with `fault` injected, its JSON report written to `report`.
process::Captured run_suite(std::string_view fault, const std::filesystem::path& report) {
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
  return process::communicate(suite, std::nullopt);
}

std::vector<std::string> names_of(const std::vector<ReportedCase>& cases) {
  std::vector<std::string> names;
  for (const ReportedCase& reported : cases) names.push_back(reported.name);
  return names;
}

// One run of the suite against a fault, read back.
struct RowRun {
  process::Captured run;
  bool wrote_report = false;
  std::vector<ReportedCase> cases;
  // What the suite printed, line by line.
  std::vector<std::string> printed;
};

RowRun run_row(std::string_view fault, const std::filesystem::path& report) {
  RowRun row;
  row.run = run_suite(fault, report);
  row.wrote_report = std::filesystem::exists(report);
  if (row.wrote_report) row.cases = read_suite_report(report);
  row.printed = lines_of(row.run.out);
  return row;
}

// The cases of `row` that ended otherwise than `expectation` says, with what
// the suite printed of each.
std::vector<CaseEndedOtherwise> ended_otherwise(const RowRun& row, const FaultExpectation& expectation) {
  std::vector<CaseEndedOtherwise> cases;
  for (const ReportedCase& reported : row.cases) {
    if (reported.failures == expected_failures(expectation, reported.name)) continue;
    cases.push_back({reported.name, report_of(row.printed, reported.name)});
  }
  return cases;
}

// Why `row` may be run once more: under Wine, and only there, a row whose
// every unexpected outcome is a poller not ready within its window, as the
// transcripts show. Anything else, and anything natively, is judged as it came.
std::optional<std::string> second_attempt_reason(const RowRun& row, const FaultExpectation& expectation) {
  if (!runs_under_wine() || !row.wrote_report) return std::nullopt;
  if (names_of(row.cases) != std::vector<std::string>(case_names().begin(), case_names().end())) return std::nullopt;
  return late_poller_reason(ended_otherwise(row, expectation));
}

class FaultInjection : public testing::TestWithParam<std::size_t> {
 protected:
  const FaultExpectation& expectation() const { return fault_expectations()[GetParam()]; }
};

TEST_P(FaultInjection, EveryCaseEndsAsExpected) {
  const support::TemporaryDirectory scratch("native_kiv_selftest.");
  RowRun row = run_row(expectation().fault, scratch.path() / "report.json");
  std::optional<testing::ScopedTrace> second_attempt;
  if (const std::optional<std::string> reason = second_attempt_reason(row, expectation())) {
    // Said where a person reads the run and where a report keeps it.
    std::cout << "[ AGAIN    ] " << display_name(expectation()) << ", once more: " << *reason << std::endl;
    RecordProperty("second_attempt_because", *reason);
    second_attempt.emplace(__FILE__, __LINE__, "a second attempt; the first ended otherwise because " + *reason);
    row = run_row(expectation().fault, scratch.path() / "report-again.json");
  }
  ASSERT_TRUE(row.wrote_report) << "the suite wrote no report; exit code " << row.run.status.code << ", signal "
                                << row.run.status.signal << ", stderr:\n"
                                << row.run.err;

  EXPECT_EQ(names_of(row.cases), std::vector<std::string>(case_names().begin(), case_names().end()));
  for (const ReportedCase& reported : row.cases) {
    // What the suite printed of the case shows what the tool did: a case that
    // failed only here is seen whole, its tool runs with their timings.
    EXPECT_EQ(reported.failures, expected_failures(expectation(), reported.name))
        << "case " << reported.name << "; what the suite printed of it:\n"
        << report_of(row.printed, reported.name);
  }
  EXPECT_EQ(row.run.status.success(), expectation().failures.empty())
      << "exit code " << row.run.status.code << ", signal " << row.run.status.signal;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, testing::Range<std::size_t>(0, fault_expectations().size()),
                         [](const testing::TestParamInfo<std::size_t>& run) {
                           return std::string(display_name(fault_expectations()[run.param]));
                         });

}  // namespace
}  // namespace native_kiv::selftest
