/*
 * Kills deliver processes at random moments while they write a 4 MiB body, then polls the perch
 * once. Every handed-out message must be whole, nothing may be rejected, and at least as many must
 * arrive as reported SENT.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::parse_frames;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;

constexpr int kKills = 30;

std::string large_body() {
  // Bytes vary with position, so a message pieced together from the wrong parts of the body fails
  // the exact comparison.
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  return body;
}

// Deliveries killed at random moments, from before the body is read to after
// the rename, must leave either the whole message or nothing that a poll would
// hand out; and each one that reported SENT must be there.
TEST(Crash, AKilledDeliverNeverLeavesAPartialMessage) {
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "victim"}).exit_code(), 0);
  const std::string body = large_body();

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_kiv(sandbox, {"deliver", "victim", "writer"}, {.input = body}).exit_code(), 0);
  // One uninterrupted run times the whole delivery; kill delays then range up to one and a half
  // times that, so some kills land after it finished.
  const auto full_run = std::chrono::steady_clock::now() - started;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(full_run).count() * 3 / 2);
  // Starts at 1 for the timed delivery above, which also reported SENT.
  int reported = 1;
  for (int i = 0; i < kKills; ++i) {
    auto deliver = start_kiv(sandbox, {"deliver", "victim", "writer"}, {.input = body});
    deliver->pump_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::microseconds(delay_us(random))));
    deliver->kill_outright();
    if (deliver->finish().err.find("SENT:victim") != std::string::npos) ++reported;
  }
  // This sentinel must come last among the polled frames, and every frame before it must equal the
  // full body.
  ASSERT_EQ(run_kiv(sandbox, {"deliver", "victim", "writer"}, {.input = "sentinel"}).exit_code(), 0);

  const auto polled = run_kiv(sandbox, {"poll", "victim", "--once"});
  ASSERT_EQ(polled.exit_code(), 0);
  const auto frames = parse_frames(polled.out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().body, "sentinel");
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(frames[i].body == body) << "frame " << i;
  EXPECT_GE(static_cast<int>(frames.size()) - 1, reported);
  EXPECT_FALSE(std::filesystem::exists(sandbox.perch("victim") / "rejected"));
}

}  // namespace
