#pragma once

// The case running on this thread. Cases take no arguments, so the runs they
// make and the homes they set up find it here; only CaseScope sets it.

#include <string_view>

namespace native_kiv::support {

class Transcript;
class SuiteRun;

struct CaseContext {
  // The case's name, as reports and hang notices show it.
  std::string_view name;
  Transcript& transcript;
  // The program run the case belongs to; nullptr outside a suite program
  // (the support tests run cases without one).
  SuiteRun* run = nullptr;
};

// Makes `context` the current case's for the lifetime of the scope.
class CaseScope {
 public:
  explicit CaseScope(CaseContext context) noexcept;
  ~CaseScope();
  CaseScope(const CaseScope&) = delete;
  CaseScope& operator=(const CaseScope&) = delete;

 private:
  CaseContext context_;
  const CaseContext* previous_;
};

// The case running on this thread; nullptr outside a case.
const CaseContext* current_case() noexcept;

}  // namespace native_kiv::support
