// The process layer against a stand-in tool that leaves processes behind: a
// child leads a group of its own, ends with it, and the program's registry
// reaps what is handed to it and ends whatever is left at its end.
#include "process/child_registry.h"
#include "process/process.h"

#include <fcntl.h>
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
std::string first_line(const UniqueHandle& out) {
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
  EXPECT_EQ(family.child.pid(), kNoProcess);
  EXPECT_EQ(family.child.try_wait()->signal, SIGKILL);
  EXPECT_TRUE(goes(family.left_behind));
}

TEST(ChildProcess, SendSignalReachesTheChildAloneNotItsGroup) {
  Family family = start_family();
  family.child.send_signal(SIGTERM);
  EXPECT_EQ(family.child.wait().signal, SIGTERM);
  EXPECT_TRUE(alive(family.left_behind)) << "the signal reached the child's group";
  ::kill(family.left_behind, SIGKILL);
  EXPECT_TRUE(goes(family.left_behind));
  family.child.send_signal(SIGTERM);  // reaped: nothing is signalled
}

// A pump that collects both streams into strings, in steps.
struct Collected {
  std::string out, err;
  std::error_code out_error, err_error;
  StringSink out_sink{out, out_error};
  StringSink err_sink{err, err_error};
};

TEST(Pump, UntilReturnsOnceWhatItWaitsForHasArrivedWhileTheChildRuns) {
  Child child = Child::spawn({FAKE_TOOL, {"family"}, {}});
  Collected collected;
  Pump pump(child, {}, collected.out_sink, collected.err_sink);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(pump.until([&] { return collected.out.find('\n') != std::string::npos; }, deadline));
  EXPECT_FALSE(child.try_wait().has_value());
  pid_t group = 0;
  pid_t left_behind = 0;
  std::istringstream(collected.out) >> group >> left_behind;
  EXPECT_EQ(group, child.pid());

  // Nothing more comes: the deadline ends the wait, and the child runs on.
  EXPECT_FALSE(pump.until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(child.try_wait().has_value());

  child.kill();
  pump.to_end();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(goes(left_behind));
}

TEST(Pump, FeedsInputAcrossStepsAndRunsToTheEnd) {
  Child child = Child::spawn({FAKE_TOOL, {"flood", "200000"}, {}});
  const std::string input(300'000, 'i');
  Collected collected;
  Pump pump(child, input, collected.out_sink, collected.err_sink);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(pump.until([&] { return collected.err.size() >= 100'000; }, deadline));
  EXPECT_FALSE(pump.to_end());
  EXPECT_TRUE(collected.out.ends_with("read:300000"));
  EXPECT_EQ(collected.err, std::string(collected.err.size(), 'e'));
  EXPECT_TRUE(child.wait().success());
}

// Whether the child holds descriptor `fd`, as its "fds" mode lists them.
bool child_holds(SpawnRequest request, int fd) {
  request.program = FAKE_TOOL;
  request.args = {"fds"};
  Child child = Child::spawn(request);
  std::istringstream listing(communicate(child, std::nullopt).out);
  child.wait();
  for (int held = 0; listing >> held;) {
    if (held == fd) return true;
  }
  return false;
}

TEST(SpawnRequest, AChildCanRunWithoutStandardInput) {
  EXPECT_TRUE(child_holds({}, STDIN_FILENO));
  EXPECT_FALSE(child_holds({.stdin_from = kClosedStream}, STDIN_FILENO));
  EXPECT_TRUE(child_holds({.stdin_from = kClosedStream}, STDOUT_FILENO));
}

TEST(SpawnRequest, StandardStreamsCanBeDescriptorsOfTheCaller) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
  {
    UniqueHandle output(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(output);
    Pipe input = make_pipe();
    Child child = Child::spawn(
        {.program = FAKE_TOOL, .args = {"echo"}, .stdin_from = input.read.get(), .stdout_to = output.get()});
    EXPECT_FALSE(child.stdin_pipe());
    EXPECT_FALSE(child.stdout_pipe());
    // Our end of a pipe of our own, handed to the child for the pump to feed.
    child.stdin_pipe() = std::move(input.write);
    Captured captured = communicate(child, "through the caller's pipe");
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(captured.out, "");
  }
  std::ifstream written(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "through the caller's pipe");
  std::filesystem::remove(file);
}

TEST(SpawnRequest, TheChildStartsInTheWorkingDirectoryGiven) {
  const std::filesystem::path tool = FAKE_TOOL;
  Child child =
      Child::spawn({.program = tool.filename(), .args = {"exit", "3"}, .working_directory = tool.parent_path()});
  EXPECT_EQ(child.wait().code, 3);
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
