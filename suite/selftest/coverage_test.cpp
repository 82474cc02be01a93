// The self-test's data holds together, and docs/fault-coverage.md is what it makes.

#include "coverage_table.h"
#include "expected_outcomes.h"
#include "faulty_kiv/fault_table.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace native_kiv::selftest {
namespace {

TEST(FaultCoverage, DocumentIsWhatTheDataMakes) {
  // The committed document must equal the generated text byte for byte; on a mismatch, the message
  // gives the command that regenerates it.
  const std::string committed = support::read_whole_file(FAULT_COVERAGE_DOC);
  EXPECT_TRUE(committed == fault_coverage_markdown())
      << FAULT_COVERAGE_DOC << " is out of date; regenerate it with:\n  " << PRINT_FAULT_COVERAGE << " > "
      << FAULT_COVERAGE_DOC;
}

TEST(FaultCoverage, ExpectationsFollowTheFaultTableOneForOne) {
  // The fault-free entry has an empty name and comes first, so the expected list starts with an
  // empty string; after it, the order must match faults() exactly.
  std::vector<std::string_view> expected{""};
  for (const Fault& fault : faults()) expected.push_back(fault.name);
  std::vector<std::string_view> listed;
  for (const FaultExpectation& expectation : fault_expectations()) listed.push_back(expectation.fault);
  EXPECT_EQ(listed, expected);
}

TEST(FaultCoverage, EachExpectedFailureNamesAKnownCaseOnce) {
  // Built once, so each named case is looked up against the full list of the suite's cases.
  const std::set<std::string_view> known(case_names().begin(), case_names().end());
  for (const FaultExpectation& expectation : fault_expectations()) {
    std::set<std::string_view> named;
    for (const ExpectedFailure& failure : expectation.failures) {
      EXPECT_TRUE(known.contains(failure.case_name)) << display_name(expectation) << ": " << failure.case_name;
      // insert reports false for a name already in the set, catching a case listed twice for the
      // same fault.
      EXPECT_TRUE(named.insert(failure.case_name).second) << display_name(expectation) << ": " << failure.case_name;
    }
  }
}

TEST(FaultCoverage, EachFaultIsCaughtOrPassesForAStatedReason) {
  for (const FaultExpectation& expectation : fault_expectations()) {
    // Exactly one of the two must be empty: a fault either lists failing cases or states why every
    // case passes, never both and never neither.
    EXPECT_NE(expectation.failures.empty(), expectation.passes_because.empty()) << display_name(expectation);
  }
}

TEST(FaultCoverage, EachCaseCatchesAFault) {
  for (std::string_view name : case_names()) {
    // A case counts as catching a fault when any expectation, the fault-free one included, lists
    // at least one message for it.
    const bool catches = std::any_of(fault_expectations().begin(), fault_expectations().end(),
                                     [name](const FaultExpectation& e) { return !expected_failures(e, name).empty(); });
    EXPECT_TRUE(catches) << name;
  }
}

}  // namespace
}  // namespace native_kiv::selftest
