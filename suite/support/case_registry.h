#pragma once

// The case table's entries and the registry that hands them to GoogleTest,
// turning whatever escapes a case into that case's failure.

#include <source_location>
#include <span>
#include <string_view>

namespace native_kiv::support {

class SuiteRun;

// A case passes by returning and fails by throwing CaseFailure.
using CaseFunction = void (*)();

// One entry of the case table.
struct CaseEntry {
  std::string_view name;
  CaseFunction function;
  // Where the entry stands; reports show it as the case's location.
  std::source_location where = std::source_location::current();
};

// The name under which every case appears in filters and reports.
inline constexpr const char* kSuiteName = "native_kiv";

// Hands the cases to GoogleTest in table order, to run within `run`. Call
// between testing::InitGoogleTest and RUN_ALL_TESTS.
void register_cases(std::span<const CaseEntry> cases, SuiteRun& run);

// Runs one case and turns whatever escapes it into a GoogleTest failure of
// that case: a CaseFailure with its exact message at the failed check's
// location, any other exception with its text. On failure, the case's
// transcript follows on standard output. `tool` is the tool under test;
// `run` is nullptr outside a suite program.
void run_case(std::string_view name, CaseFunction function, std::string_view tool, SuiteRun* run = nullptr);

}  // namespace native_kiv::support
