#include "case_outcome.h"

#include "case_failure.h"
#include "transcript.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <exception>
#include <iostream>

namespace native_kiv::support {

namespace {

std::optional<CaseOutcome::Escaped> escaped_from(CaseFunction function, const CaseContext& context) {
  try {
    CaseScope scope(context);
    function();
    return std::nullopt;
  } catch (const CaseFailure& failure) {
    return CaseOutcome::Escaped{failure.message(), failure.where()};
  } catch (const std::exception& error) {
    return CaseOutcome::Escaped{std::string("case ended by an unexpected exception: ") + error.what(), std::nullopt};
  } catch (...) {
    return CaseOutcome::Escaped{"case ended by an unexpected exception of unknown type", std::nullopt};
  }
}

}  // namespace

bool CaseOutcome::failed() const noexcept {
  return escaped.has_value() ||
         std::ranges::any_of(assertions, [](const testing::TestPartResult& part) { return part.failed(); });
}

CaseOutcome run_case(CaseFunction function, const CaseContext& given) {
  CaseOutcome outcome;
  CaseContext context = given;
  context.held_back = &outcome.held_back;
  outcome.started_at = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  testing::TestPartResultArray assertions;
  {
    const testing::ScopedFakeTestPartResultReporter kept_for_the_report(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &assertions);
    outcome.escaped = escaped_from(function, context);
  }
  outcome.duration = std::chrono::steady_clock::now() - start - outcome.held_back;
  for (int i = 0; i < assertions.size(); ++i) outcome.assertions.push_back(assertions.GetTestPartResult(i));
  return outcome;
}

void report(const CaseOutcome& outcome, const Transcript& transcript) {
  // The message already holds the trace, which the thread that made the
  // assertion added; this thread adds none of its own.
  for (const testing::TestPartResult& part : outcome.assertions) {
    GTEST_MESSAGE_AT_(part.file_name(), part.line_number(), part.message(), part.type());
  }
  if (outcome.escaped) {
    const CaseOutcome::Escaped& escaped = *outcome.escaped;
    // A std::string, not a C string: GoogleTest shows a NUL in it as \0,
    // where a C string would end at the first one.
    if (escaped.where) {
      ADD_FAILURE_AT(escaped.where->file_name(), static_cast<int>(escaped.where->line())) << escaped.message;
    } else {
      ADD_FAILURE() << escaped.message;
    }
  }
  // Apart from the failure message, which stays exactly as the check made it.
  if (outcome.failed() && !transcript.empty()) std::cout << transcript.render() << std::flush;
}

}  // namespace native_kiv::support
