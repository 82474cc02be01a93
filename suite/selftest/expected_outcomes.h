#pragma once

// What the suite must report for each fault of faulty_kiv: written out by
// hand from the texts the cases are defined with, never taken from the suite.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// A case that must fail, and exactly the message it must fail with.
struct ExpectedFailure {
  std::string_view case_name;
  std::string message;
};

struct FaultExpectation {
  // The value of KIV_FAULT; empty for the bundled tool unchanged.
  std::string_view fault;
  // Every case not listed here must pass.
  std::vector<ExpectedFailure> failures;
  // Why every case passes although the tool misbehaves; empty when a case catches the fault.
  std::string_view passes_because = {};
};

// The suite's 22 cases, in the order its reports list them.
std::span<const std::string_view> case_names();

// One entry per fault of faulty_kiv, and one, first, for no fault at all.
std::span<const FaultExpectation> fault_expectations();

// The name a run without a fault goes by in test names and tables.
inline constexpr std::string_view kNoFault = "no_fault";

// `expectation.fault`, or kNoFault for the run without one.
std::string_view display_name(const FaultExpectation& expectation);

// The failure messages `case_name` must report under `expectation`: one, or
// none when the case must pass.
std::vector<std::string> expected_failures(const FaultExpectation& expectation, std::string_view case_name);

}  // namespace native_kiv::selftest
