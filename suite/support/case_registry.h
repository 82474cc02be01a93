#pragma once

// The case table's entries and the registry that hands them to GoogleTest.
//
// GoogleTest runs its tests one after another; the cases run ahead of their
// reports instead. When an iteration starts (each of --gtest_repeat's, after
// --gtest_shuffle has ordered it), every case it selects (--gtest_filter,
// sharding) starts on a thread of its own; each case's test then waits for
// its case and hands on how it ended, so that GoogleTest reports every case
// under its name, in its own order, as if it had run there. The iteration
// ends once every case it started has ended, reported or not
// (--gtest_fail_fast skips the reports after the first failure).

#include "case_outcome.h"
#include "parallel_cases.h"

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

namespace native_kiv::support {

class SuiteRun;

// One entry of the case table.
struct CaseEntry {
  std::string_view name;
  CaseFunction function;
  // Where the entry stands; reports show it as the case's location.
  std::source_location where = std::source_location::current();
};

// The name under which every case appears in filters and reports.
inline constexpr const char* kSuiteName = "native_kiv";

// The property of a case's test, in GoogleTest's XML and JSON reports, that
// holds the case's own duration in seconds: the test's own time is how long
// its report waited for the case.
inline constexpr const char* kCaseDurationProperty = "case_duration";

class CaseRegistry {
 public:
  // Hands `cases` to GoogleTest in table order, to run within `run`. Made
  // between testing::InitGoogleTest and RUN_ALL_TESTS, and kept until
  // RUN_ALL_TESTS has returned.
  CaseRegistry(std::span<const CaseEntry> cases, SuiteRun& run);
  // Takes back from GoogleTest what it gave it to start each iteration.
  ~CaseRegistry();
  CaseRegistry(const CaseRegistry&) = delete;
  CaseRegistry& operator=(const CaseRegistry&) = delete;

 private:
  class Iterations;
  std::unique_ptr<Iterations> iterations_;
};

}  // namespace native_kiv::support
