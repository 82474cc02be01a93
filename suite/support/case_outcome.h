#pragma once

// A case run on the thread that calls it, and how it ended, kept to be
// reported later in the GoogleTest test that owns the case: a suite program
// runs its cases ahead of their reports, each on a thread of its own, while
// GoogleTest reports its tests one after another on its own thread.

#include "case_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace native_kiv::support {

class Transcript;

// A case passes by returning and fails by throwing CaseFailure.
using CaseFunction = void (*)();

struct CaseOutcome {
  // How a case ended other than by returning.
  struct Escaped {
    std::string message;
    // Where the failed check stands; nullopt for anything else that escaped.
    std::optional<std::source_location> where;
  };

  // nullopt when the case returned.
  std::optional<Escaped> escaped;
  // What GoogleTest's own assertions in the case reported, in the order
  // they were made, each with its location and the lines of the SCOPED_TRACEs
  // around it. Made on the case's thread, they would otherwise count against
  // whichever test GoogleTest is reporting at the time.
  std::vector<testing::TestPartResult> assertions;
  // When the case started, by the clock reports give times of day in.
  std::chrono::system_clock::time_point started_at{};
  // From the case's start to its end, its sandbox home removed, less the
  // time its tool starts were held back while another case's poller got
  // ready: what the case would take run alone, which every report gives.
  std::chrono::steady_clock::duration duration{};
  // That time held back.
  std::chrono::steady_clock::duration held_back{};

  bool failed() const noexcept;
};

// Runs `function` on this thread as the case `context` describes, and gives
// how it ended. Whatever escapes the case ends up in the outcome.
CaseOutcome run_case(CaseFunction function, const CaseContext& context);

// Reports `outcome` in the GoogleTest test running on this thread, as if its
// case had run there: the assertions as they were made, then the failure at
// its check's location, with the exact message. When the case failed, its
// `transcript` follows on standard output.
void report(const CaseOutcome& outcome, const Transcript& transcript);

}  // namespace native_kiv::support
