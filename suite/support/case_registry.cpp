#include "case_registry.h"

#include "suite_run.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace native_kiv::support {

// Starts the cases each iteration selects when it starts, and waits for
// them when it ends; GoogleTest tells it of both.
class CaseRegistry::Iterations : public testing::EmptyTestEventListener {
 public:
  explicit Iterations(SuiteRun& run) : cases_(run, cases_at_once()) {}

  // `test` is the case `entry`'s.
  void add(const testing::TestInfo* test, const CaseEntry& entry) { tests_.emplace_back(test, &entry); }
  ParallelCases& cases() noexcept { return cases_; }

  void OnTestIterationStart(const testing::UnitTest& unit_test, int /*iteration*/) override {
    std::vector<ParallelCases::Case> selected;
    // In the order GoogleTest will report them, shuffled or not.
    for (int suite = 0; suite < unit_test.total_test_suite_count(); ++suite) {
      const testing::TestSuite& tests = *unit_test.GetTestSuite(suite);
      for (int index = 0; index < tests.total_test_count(); ++index) {
        const testing::TestInfo* test = tests.GetTestInfo(index);
        if (!test->should_run()) continue;
        for (const auto& [registered, entry] : tests_) {
          if (registered == test) selected.push_back({entry->name, entry->function});
        }
      }
    }
    cases_.start(selected, GTEST_FLAG_GET(fail_fast));
  }

  // Called before GoogleTest's own printer sums the iteration up.
  void OnTestIterationEnd(const testing::UnitTest& /*unit_test*/, int /*iteration*/) override { cases_.finish(); }

 private:
  std::vector<std::pair<const testing::TestInfo*, const CaseEntry*>> tests_;
  ParallelCases cases_;
};

namespace {

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

class CaseTest : public testing::Test {
 public:
  CaseTest(std::string_view name, ParallelCases& cases, SuiteRun& run) : name_(name), cases_(cases), run_(run) {}

  void TestBody() override {
    const ParallelCases::Started* started = cases_.wait_for(name_);
    if (started == nullptr) {
      ADD_FAILURE() << "case " << name_ << " was not started with its iteration";
      return;
    }
    if (!started->outcome) {
      GTEST_SKIP() << "not started: another case had failed, and --gtest_fail_fast starts no case after a failure";
    }
    RecordProperty(kCaseDurationProperty, seconds_text(started->outcome->duration));
    const auto held = run_.output().hold();
    report(*started->outcome, started->transcript);
  }

 private:
  std::string_view name_;
  ParallelCases& cases_;
  SuiteRun& run_;
};

}  // namespace

CaseRegistry::CaseRegistry(std::span<const CaseEntry> cases, SuiteRun& run)
    : iterations_(std::make_unique<Iterations>(run)) {
  ParallelCases& parallel = iterations_->cases();
  for (const CaseEntry& entry : cases) {
    const testing::TestInfo* test = testing::RegisterTest(
        kSuiteName, std::string(entry.name).c_str(), nullptr, nullptr, entry.where.file_name(),
        static_cast<int>(entry.where.line()),
        [&entry, &parallel, &run]() -> testing::Test* { return new CaseTest(entry.name, parallel, run); });
    iterations_->add(test, entry);
  }
  testing::UnitTest::GetInstance()->listeners().Append(iterations_.get());
}

CaseRegistry::~CaseRegistry() { testing::UnitTest::GetInstance()->listeners().Release(iterations_.get()); }

}  // namespace native_kiv::support
