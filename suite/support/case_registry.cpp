#include "case_registry.h"

#include "case_context.h"
#include "case_failure.h"
#include "suite_run.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace native_kiv::support {

namespace {

// How a case ended, other than by returning.
struct Escaped {
  std::string message;
  // Where the failed check stands; nullopt for anything else that escaped.
  std::optional<std::source_location> where;
};

std::optional<Escaped> outcome_of(const CaseContext& context, CaseFunction function) {
  try {
    CaseScope scope(context);
    function();
    return std::nullopt;
  } catch (const CaseFailure& failure) {
    return Escaped{failure.message(), failure.where()};
  } catch (const std::exception& error) {
    return Escaped{std::string("case ended by an unexpected exception: ") + error.what(), std::nullopt};
  } catch (...) {
    return Escaped{"case ended by an unexpected exception of unknown type", std::nullopt};
  }
}

}  // namespace

void run_case(std::string_view name, CaseFunction function, std::string_view tool, SuiteRun* run) {
  Transcript transcript;
  RunningCases* running = run != nullptr ? &run->cases() : nullptr;
  // Once the run has been interrupted no case runs, and none that ran is
  // reported: the interrupt prints the record of each and ends the program.
  if (running != nullptr && !running->begin(name, transcript)) running->wait_for_the_end_of_the_program();
  const std::optional<Escaped> escaped =
      outcome_of(run != nullptr ? run->context_for(name, transcript) : CaseContext{name, transcript, tool}, function);
  if (running != nullptr && !running->end(transcript)) running->wait_for_the_end_of_the_program();
  if (!escaped) return;
  // A std::string, not a C string: GoogleTest shows a NUL in it as \0,
  // where a C string would end at the first one.
  if (escaped->where) {
    ADD_FAILURE_AT(escaped->where->file_name(), static_cast<int>(escaped->where->line())) << escaped->message;
  } else {
    ADD_FAILURE() << escaped->message;
  }
  // Apart from the failure message, which stays exactly as the check made it.
  if (!transcript.empty()) std::cout << transcript.render() << std::flush;
}

namespace {

class CaseTest : public testing::Test {
 public:
  CaseTest(std::string_view name, CaseFunction function, SuiteRun& run) : name_(name), function_(function), run_(run) {}
  void TestBody() override {
    run_case(name_, function_, run_.tool(), &run_);
    run_.children().reap_orphans();
  }

 private:
  std::string_view name_;
  CaseFunction function_;
  SuiteRun& run_;
};

}  // namespace

void register_cases(std::span<const CaseEntry> cases, SuiteRun& run) {
  for (const CaseEntry& entry : cases) {
    testing::RegisterTest(kSuiteName, std::string(entry.name).c_str(), nullptr, nullptr, entry.where.file_name(),
                          static_cast<int>(entry.where.line()),
                          [&entry, &run]() -> testing::Test* { return new CaseTest(entry.name, entry.function, run); });
  }
}

}  // namespace native_kiv::support
