#include "support/tool_starts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace native_kiv::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any wait the tests let pass: a start held back by such a
// window would stall the test, not pass it.
constexpr auto kForAges = 60s;

// The owners of windows: the transcripts of cases, in the program.
const int first_case = 0, second_case = 0, other_case = 0;

TEST(ToolStarts, OtherCasesWaitForAWindowToCloseAtItsEnd) {
  ToolStarts starts;
  const auto opened = Clock::now();
  const ToolStarts::Window window = starts.open_window(&first_case, 200ms);
  starts.wait_for_turn(&other_case);
  EXPECT_GE(Clock::now() - opened, 200ms);
}

TEST(ToolStarts, AWindowThatGoesLetsTheWaitingStartsGoAtOnce) {
  ToolStarts starts;
  std::optional<ToolStarts::Window> window(starts.open_window(&first_case, kForAges));
  const auto opened = Clock::now();
  std::thread waiting([&] { starts.wait_for_turn(&other_case); });
  std::this_thread::sleep_for(50ms);
  window.reset();
  waiting.join();
  EXPECT_LT(Clock::now() - opened, kForAges / 2);
}

TEST(ToolStarts, NeitherItsOwnCaseNorOneGettingReadyBesideItWaits) {
  ToolStarts starts;
  const auto opened = Clock::now();
  const ToolStarts::Window first = starts.open_window(&first_case, kForAges);
  const ToolStarts::Window second = starts.open_window(&second_case, kForAges);
  starts.wait_for_turn(&first_case);
  starts.wait_for_turn(&second_case);
  EXPECT_LT(Clock::now() - opened, kForAges / 2);
}

TEST(ToolStarts, WithoutAWindowNobodyWaits) {
  ToolStarts starts;
  { const ToolStarts::Window gone = starts.open_window(&first_case, kForAges); }
  const auto asked = Clock::now();
  starts.wait_for_turn(&other_case);
  EXPECT_LT(Clock::now() - asked, kForAges / 2);
}

}  // namespace
}  // namespace native_kiv::support
