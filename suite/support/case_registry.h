#pragma once

#include <source_location>
#include <span>
#include <string_view>

namespace native_kiv::support {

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

// Hands the cases to GoogleTest in table order. Call between
// testing::InitGoogleTest and RUN_ALL_TESTS.
void register_cases(std::span<const CaseEntry> cases);

// Runs one case and turns whatever escapes it into a GoogleTest failure of
// that case: a CaseFailure with its exact message at the failed check's
// location, any other exception with its text.
void run_case(CaseFunction function);

}  // namespace native_kiv::support
