// The process layer against a stand-in tool that leaves processes behind: a
// child leads a group of its own, ends with it, and the program's registry
// reaps what is handed to it and ends whatever is left at its end.
#include "process/child_registry.h"
#include "process/process.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace native_kiv::process {
namespace {

// The state letter /proc gives for `pid` ('R', 'S', 'Z' for a zombie, ...),
// or nullopt once the process is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The state follows the command name, which may itself hold ") ".
  const std::size_t state = line.rfind(')') + 2;
  if (state >= line.size()) return std::nullopt;
  return line[state];
}

// A live process: not gone, and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  const std::optional<char> state = process_state(pid);
  return state && *state != 'Z';
}

bool zombie(pid_t pid) { return process_state(pid) == 'Z'; }

// Waits for `pid` to go, giving up only far beyond any plausible delay.
bool goes(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first line the child writes to `out`, without its line feed.
std::string first_line(const UniqueFd& out) {
  std::string line;
  for (char c = 0;;) {
    const ssize_t n = ::read(out.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A child that leaves a process in its group: the child's pid, its group as
// it reports it, and the pid of the process it left.
struct Family {
  Child child;
  pid_t group = 0;
  pid_t left_behind = 0;
};

Family start_family() {
  Family family{Child::spawn({FAKE_TOOL, {"family"}, {}}), 0, 0};
  std::istringstream(first_line(family.child.stdout_pipe())) >> family.group >> family.left_behind;
  return family;
}

TEST(ChildProcess, LeadsAProcessGroupOfItsOwn) {
  Family family = start_family();
  EXPECT_EQ(family.group, family.child.pid());
  family.child.kill();
  family.child.wait();
}

TEST(ChildProcess, KillEndsTheWholeGroup) {
  Family family = start_family();
  ASSERT_GT(family.left_behind, 0);
  family.child.kill();
  EXPECT_EQ(family.child.wait().signal, SIGKILL);
  EXPECT_TRUE(goes(family.left_behind)) << "what the child left in its group survived it";
}

TEST(ChildProcess, DroppedWithoutBeingWaitedForItEndsWithItsGroup) {
  pid_t child = 0;
  pid_t left_behind = 0;
  {
    Family family = start_family();
    child = family.child.pid();
    left_behind = family.left_behind;
  }
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(goes(left_behind));
}

TEST(ChildProcess, EndKillsAndReapsOnceAndThenKeepsTheStatus) {
  Family family = start_family();
  const std::optional<ExitStatus> ended = family.child.end();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(family.child.pid(), -1);
  EXPECT_EQ(family.child.try_wait()->signal, SIGKILL);
  EXPECT_TRUE(goes(family.left_behind));
}

TEST(ChildRegistry, ReapsWhatIsHandedToItAndEndsWhatIsLeftAtItsEnd) {
  pid_t released = 0;
  pid_t left_behind = 0;
  {
    ChildRegistry registry;
    Child tool = Child::spawn({FAKE_TOOL, {"orphan"}, {}});
    const pid_t orphan = std::stoi("0" + first_line(tool.stdout_pipe()));
    ASSERT_GT(orphan, 0);
    tool.wait();
    // Handed to us when its parent ended, it stays a zombie of ours once it ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!zombie(orphan) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(zombie(orphan));
    // Reaped by the registry: the case runner asks it after every case, so
    // a zombie the kernel hands over a moment late goes at a later ask.
    const std::filesystem::path orphan_entry = "/proc/" + std::to_string(orphan);
    const auto reaped_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    registry.reap_orphans();
    while (std::filesystem::exists(orphan_entry) && std::chrono::steady_clock::now() < reaped_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      registry.reap_orphans();
    }
    EXPECT_FALSE(std::filesystem::exists(orphan_entry));

    Family family = start_family();
    released = family.child.pid();
    left_behind = family.left_behind;
    family.child.release();
    EXPECT_TRUE(alive(released));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(released))) << "a released child outlived its registry";
  EXPECT_TRUE(goes(left_behind));
}

}  // namespace
}  // namespace native_kiv::process
