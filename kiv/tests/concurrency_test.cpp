#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::CapturedRun;
using kiv::test_support::Sandbox;
using kiv::test_support::kPatience;
using kiv::test_support::parse_frames;
using kiv::test_support::run_kiv;
using kiv::test_support::start_kiv;

constexpr int kSenders = 4;
#if defined(KIV_TESTS_SANITIZED) || defined(_WIN32)
// The races are the same with fewer messages; the full volume runs in the
// optimised Linux tree, where a start of the tool is cheap. (Windows starts
// a process at many times the cost, and more again under Wine.)
constexpr int kMessagesPerSender = 100;
#else
constexpr int kMessagesPerSender = 500;
#endif
constexpr int kPollers = 2;

// Polls a condition that other processes make true; the bound is generous.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Concurrency, ConcurrentSendersAndPollersHandOutEveryMessageExactlyOnce) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "hub"}).exit_code(), 0);

  std::vector<std::unique_ptr<CapturedProcess>> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.push_back(start_kiv(sandbox, {"poll", "hub"}));
    ASSERT_TRUE(pollers.back()->await_err("POLLING:hub", kPatience)) << pollers.back()->err();
  }
  // Each poller's output is drained by a thread of its own until it ends.
  std::vector<CapturedRun> polled(kPollers);
  std::vector<std::thread> drains;
  for (int i = 0; i < kPollers; ++i) drains.emplace_back([&, i] { polled[i] = pollers[i]->finish(); });

  std::atomic<int> failed_sends{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kMessagesPerSender; ++m) {
        const std::string body = std::to_string(s) + "/" + std::to_string(m);
        try {
          if (run_kiv(sandbox, {"send", "hub", "sender" + std::to_string(s)}, {.input = body}).exit_code() != 0) {
            ++failed_sends;
          }
        } catch (const std::exception&) {  // not started: counted, not thrown out of the thread
          ++failed_sends;
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failed_sends.load(), 0);

  // Everything claimed means everything is on its way out; stopping the perch
  // then ends both pollers once they have written what they claimed.
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(sandbox.perch("hub") / "inbox"); }));
  run_kiv(sandbox, {"stop", "hub"});
  for (auto& drain : drains) drain.join();

  std::map<std::string, int> times_handed_out;
  for (const CapturedRun& result : polled) {
    for (const auto& frame : parse_frames(result.out)) {
      EXPECT_EQ(frame.sender, "sender" + frame.body.substr(0, frame.body.find('/')));
      ++times_handed_out[frame.body];
    }
  }
  EXPECT_EQ(times_handed_out.size(), std::size_t{kSenders * kMessagesPerSender});
  for (const auto& [body, times] : times_handed_out) EXPECT_EQ(times, 1) << body;
}

}  // namespace
