#include "case_registry.h"

#include "case_failure.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace native_kiv::support {

namespace {

void run_recording(CaseFunction function, Transcript& transcript) {
  TranscriptScope scope(transcript);
  function();
}

}  // namespace

void run_case(CaseFunction function) {
  Transcript transcript;
  try {
    run_recording(function, transcript);
    return;
  } catch (const CaseFailure& failure) {
    ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line())) << failure.what();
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
  explicit CaseTest(CaseFunction function) : function_(function) {}
  void TestBody() override { run_case(function_); }

 private:
  CaseFunction function_;
};

}  // namespace

void register_cases(std::span<const CaseEntry> cases) {
  for (const CaseEntry& entry : cases) {
    CaseFunction function = entry.function;
    testing::RegisterTest(kSuiteName, std::string(entry.name).c_str(), nullptr, nullptr, entry.where.file_name(),
                          static_cast<int>(entry.where.line()),
                          [function]() -> testing::Test* { return new CaseTest(function); });
  }
}

}  // namespace native_kiv::support
