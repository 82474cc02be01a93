#include "support/run_homes.h"
#include "support/sandbox_home.h"
#include "support/utf8_path.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace native_kiv::support {

namespace {

// A directory to sweep that no other run of the program sweeps.
class DeadRunSweep : public testing::Test {
 protected:
  TemporaryDirectory directory_{"native_kiv_sweep_test-"};

  // A home named after `lock`, with a file in it.
  std::filesystem::path home_of(const RunLock& lock) {
    const std::filesystem::path home = directory_.path() / utf8_path(lock.stem() + "-abc123");
    std::filesystem::create_directories(home / ".claude");
    write_whole_file(home / ".claude" / "settings.json", "{}");
    return home;
  }
  // A home of a run that died: its lock given up without its name removed,
  // as a run killed outright leaves it.
  std::filesystem::path home_of_a_dead_run() {
    RunLock dead(directory_.path());
    EXPECT_TRUE(dead.held());
    return home_of(dead);
  }
  std::size_t locks() const { return run_files::lock_files_in(directory_.path()).size(); }
};

TEST_F(DeadRunSweep, HomesOfARunStillGoingStay) {
  RunLock alive(directory_.path());
  ASSERT_TRUE(alive.held());
  const std::filesystem::path home = home_of(alive);
  remove_homes_of_dead_runs(directory_.path());
  EXPECT_TRUE(std::filesystem::exists(home / ".claude" / "settings.json"));
  EXPECT_EQ(locks(), 1U);
}

TEST_F(DeadRunSweep, HomesOfARunThatDiedGoWithItsLock) {
  const std::filesystem::path home = home_of_a_dead_run();
  RunLock alive(directory_.path());
  const std::filesystem::path other_home = home_of(alive);
  remove_homes_of_dead_runs(directory_.path());
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(std::filesystem::exists(other_home));
  EXPECT_EQ(locks(), 1U) << "the dead run's lock stayed, or the live one went";
}

TEST_F(DeadRunSweep, ALockWhoseNameWasRemovedLeavesNothing) {
  {
    RunLock ended(directory_.path());
    ASSERT_TRUE(ended.held());
    ended.remove_name();
  }
  EXPECT_EQ(locks(), 0U);
}

TEST_F(DeadRunSweep, EachRunHasALockAndAStemOfItsOwn) {
  RunLock first(directory_.path());
  RunLock second(directory_.path());
  ASSERT_TRUE(first.held() && second.held());
  EXPECT_NE(first.stem(), second.stem());
  EXPECT_TRUE(first.stem().starts_with(run_files::kPrefix)) << first.stem();
  EXPECT_EQ(locks(), 2U);
}

TEST_F(DeadRunSweep, AHomeThatCouldNotBeRemovedKeepsItsLock) {
  const std::filesystem::path home = home_of_a_dead_run();
  // The home stays, as one a process still held open on Windows, or one
  // with an entry its owner may not remove, would.
  remove_homes_of_dead_runs(directory_.path(), [](const std::filesystem::path&) { return false; });
  EXPECT_TRUE(std::filesystem::exists(home));
  EXPECT_EQ(locks(), 1U) << "the lock went, and with it every later sweep of the home it names";
  // The next sweep that can remove it does, and the lock goes with it.
  remove_homes_of_dead_runs(directory_.path());
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(locks(), 0U);
}

TEST(RunHomes, AHomeMadeAgainAfterItsCaseRemovedItGoesWhenTheRunEnds) {
  std::filesystem::path home;
  {
    RunHomes homes;
    TemporaryDirectory made = homes.create();
    home = made.path();
    ASSERT_TRUE(made.remove());
    homes.forget(home);
    // A tool the case let go on running sets its store up in the home.
    std::filesystem::create_directories(home / ".vsk" / "kivery" / "p2ptest");
  }
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

}  // namespace

}  // namespace native_kiv::support
