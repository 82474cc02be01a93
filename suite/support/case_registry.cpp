#include "case_registry.h"

#include "case_context.h"
#include "case_failure.h"
#include "suite_run.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace native_kiv::support {

namespace {

void run_recording(const CaseContext& context, CaseFunction function) {
  CaseScope scope(context);
  function();
}

}  // namespace

void run_case(std::string_view name, CaseFunction function, std::string_view tool, SuiteRun* run) {
  Transcript transcript;
  try {
    run_recording(run != nullptr ? run->context_for(name, transcript) : CaseContext{name, transcript, tool}, function);
    return;
  } catch (const CaseFailure& failure) {
    // A std::string, not what(): GoogleTest shows a NUL in it as \0, where a
    // C string would end at the first one.
    ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line())) << failure.message();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "case ended by an unexpected exception: " << error.what();
  } catch (...) {
    ADD_FAILURE() << "case ended by an unexpected exception of unknown type";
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
