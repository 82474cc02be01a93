// The suite against tools that misbehave the way broken tools do: pollers
// that never end, processes left behind, output held open, a tool that hangs,
// and runs interrupted or killed from outside. Whatever the tool does, the
// suite must end cleanly: no process of the run left alive and no sandbox
// home left in the temporary directory.
//
// Every run gets a temporary directory of its own, to look into, and a mark
// in its environment, which every process the tool starts inherits: a
// process still carrying the mark after the run is one the suite left alive.

#include "faulty_suite_run.h"
#include "marked_processes.h"
#include "observed_suite.h"
#include "process/process.h"
#include "support/temporary_directory.h"
#include "support/whole_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace native_kiv::selftest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Last in a test that looked for the processes its runs left alive: where
// the system shows no other process's environment that look found nothing,
// and the test says so rather than pass on it.
void skip_where_leftovers_cannot_be_seen() {
  if (!marked_processes_can_be_found()) {
    GTEST_SKIP() << "every other check was made; what the run left alive was not looked for: this system "
                    "shows no other process's environment, where a run's processes carry their mark";
  }
}

// Waits for a sandbox home in `directory` that holds `inside` (a path
// relative to the home; empty for the home itself).
std::optional<std::filesystem::path> home_holding(const std::filesystem::path& directory,
                                                  const std::filesystem::path& inside) {
  const auto give_up = Clock::now() + kSoon;
  while (Clock::now() < give_up) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      if (entry.is_directory(error) && std::filesystem::exists(entry.path() / inside, error)) return entry.path();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Waits for a sandbox home in `directory` in which the deferred-send case's
// poller has set its perch up: the case is in its middle then.
std::optional<std::filesystem::path> home_with_poller(const std::filesystem::path& directory) {
  return home_holding(directory, std::filesystem::path(".vsk") / "kivery" / "parent");
}

// How a row's run is brought to its end.
enum class Ending {
  by_itself,
  // Interrupted, once the deferred-send case's poller is up.
  interrupted_mid_case,
  // Interrupted, once the suite has said which tool run hangs.
  interrupted_after_hang_notice,
};

struct Misbehaviour {
  std::string_view name;
  // KIV_FAULT: how the tool misbehaves.
  std::string_view fault;
  std::string_view filter;
  Ending ending = Ending::by_itself;
  // How the run is interrupted, unless it ends by itself with `exit_code`
  // (1 when a case fails).
  Interruption interruption = Interruption::user;
  int exit_code = 0;
  // Standard output must show this, when given.
  std::string_view shown = {};
};

// A tool run whose output a process it left behind held open after it
// exited is named so only where the platform sees the exit beside the
// pipes (see process::Captured).
#ifdef _WIN32
constexpr std::string_view kHeldOpenNotice = {};
#else
constexpr std::string_view kHeldOpenNotice = "; output held open by a process it left behind";
#endif

const Misbehaviour kMisbehaviours[] = {
    {"PollersThatNeverEnd", "poll_never_returns",
     "native_kiv.native_poll_and_deliver:native_kiv.deferred_send_does_not_wake_idle_poll", Ending::by_itself,
     Interruption::user, 1},
    {"ProcessesLeftBehindInAndOutOfTheGroup", "leaves_processes_behind",
     "native_kiv.native_deliver:native_kiv.native_spool_fallback:native_kiv.deferred_send_does_not_wake_idle_poll"},
    {"OutputHeldOpenAfterExit", "setup_holds_output_open", "native_kiv.native_setup", Ending::by_itself,
     Interruption::user, 1, kHeldOpenNotice},
    {"PollerEndedAtItsDeadline", "poll_never_wakes", "native_kiv.deferred_send_does_not_wake_idle_poll",
     Ending::by_itself, Interruption::user, 1, "\n    still running when the case ended it, "},
    {"InterruptedByCtrlC", "", "native_kiv.deferred_send_does_not_wake_idle_poll", Ending::interrupted_mid_case,
     Interruption::user},
    {"CancelledByCI", "", "native_kiv.deferred_send_does_not_wake_idle_poll", Ending::interrupted_mid_case,
     Interruption::cancellation},
    {"HungUp", "", "native_kiv.deferred_send_does_not_wake_idle_poll", Ending::interrupted_mid_case,
     Interruption::hang_up},
    {"HungSetupNamedThenCancelled", "setup_hangs", "native_kiv.native_setup", Ending::interrupted_after_hang_notice,
     Interruption::cancellation},
};

// Rows show by name in failure reports.
void PrintTo(const Misbehaviour& row, std::ostream* out) { *out << row.name; }

class MisbehavingTool : public testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingTool, SuiteEndsCleanly) {
  const Misbehaviour& row = GetParam();
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const std::string mark = fresh_mark();
  FaultySuiteRun suite(row.fault, row.filter, temporary.path(), mark);

  if (row.ending == Ending::interrupted_mid_case) {
    ASSERT_TRUE(home_with_poller(temporary.path())) << "the deferred-send case never got its poller up";
  }
  if (row.ending == Ending::interrupted_after_hang_notice) {
    const std::string notice = "native_kiv: case native_setup is still waiting for pid ";
    EXPECT_TRUE(suite.err().shows(notice)) << suite.err().text();
    EXPECT_TRUE(suite.err().shows(" setup testid (10 s so far)\n")) << suite.err().text();
    // With the transcript of what the tool did so far: the hung run, still running.
    EXPECT_TRUE(
        suite.err().shows(" setup testid (10 s so far)\n---- what the tool did in this case (1 run) ----\n[1] "))
        << suite.err().text();
    EXPECT_TRUE(suite.err().shows("\n    still running, ")) << suite.err().text();
  }
  const bool interrupted = row.ending != Ending::by_itself;
  if (interrupted && !suite.interrupt(row.interruption)) {
    kill_marked(mark);
    GTEST_SKIP() << "this system cannot interrupt a program by " << name_of(row.interruption)
                 << " (Wine generates no Ctrl-Break, and no program can close another's console)";
  }
  const process::ExitStatus status = suite.wait();

  if (interrupted) {
    EXPECT_TRUE(ended_by(status, row.interruption))
        << "exit code " << status.code << ", signal " << status.signal << "\n"
        << suite.err().text();
    const std::string notice = "native_kiv: interrupted by " + std::string(name_of(row.interruption)) + ";";
    EXPECT_NE(suite.err().text().find(notice), std::string::npos) << suite.err().text();
  } else {
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, row.exit_code) << suite.out().text() << suite.err().text();
  }
  EXPECT_EQ(suite.err().text().find("Sanitizer"), std::string::npos) << suite.err().text();
  if (!row.shown.empty()) {
    EXPECT_NE(suite.out().text().find(row.shown), std::string::npos) << suite.out().text();
  }
  const std::vector<MarkedProcess> left = wait_for_none_marked(mark);
  EXPECT_EQ(left, std::vector<MarkedProcess>{}) << "processes of the run outlived it";
  EXPECT_EQ(entries_of(temporary.path()), std::vector<std::string>{}) << "left in the temporary directory";
  kill_marked(mark);
  skip_where_leftovers_cannot_be_seen();
}

INSTANTIATE_TEST_SUITE_P(Tools, MisbehavingTool, testing::ValuesIn(kMisbehaviours),
                         [](const testing::TestParamInfo<Misbehaviour>& row) { return std::string(row.param.name); });

// A case whose poller hands its message out and never ends waits for it
// without a limit. Interrupted then, the run ends the poller under the case,
// which must not then pass on what it saw: it is reported as interrupted,
// with what its tool did so far, and never as passed. Repeated, as the end
// of the tools and the case's own end race.
TEST(InterruptedCase, NeverPassesAndLeavesItsRecord) {
#ifdef _WIN32
  constexpr int kRounds = 5;  // each round starts several programs, slow under Wine
#else
  constexpr int kRounds = 20;
#endif
  const std::string passed = "[       OK ] native_kiv.native_spool_fallback";
  std::vector<std::string_view> not_deliverable;
  for (const Interruption how : {Interruption::user, Interruption::cancellation}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(name_of(how)) + ", round " + std::to_string(round + 1));
      const support::TemporaryDirectory temporary("native_kiv_selftest.");
      const std::string mark = fresh_mark();
      FaultySuiteRun suite("poll_lingers_after_handing_out", "native_kiv.native_spool_fallback", temporary.path(),
                           mark);
      // Handed out: the poller lingers from here on, and the case waits for it.
      ASSERT_TRUE(
          home_holding(temporary.path(), std::filesystem::path(".vsk") / "kivery" / "spooltest" / "last" / "sender2"))
          << "the poller never handed the spooled message out";
      if (!suite.interrupt(how)) {
        kill_marked(mark);
        not_deliverable.push_back(name_of(how));
        break;
      }
      const process::ExitStatus status = suite.wait();
      EXPECT_TRUE(ended_by(status, how)) << "exit code " << status.code << ", signal " << status.signal;
      EXPECT_EQ(suite.out().text().find(passed), std::string::npos) << suite.out().text();
      const std::string err = suite.err().text();
      const std::string interrupted =
          "native_kiv: case native_spool_fallback was still running when the run was "
          "interrupted by " +
          std::string(name_of(how)) + "; it is not judged.";
      EXPECT_NE(err.find(interrupted), std::string::npos) << err;
      EXPECT_NE(err.find(" poll spooltest --once\n"), std::string::npos) << err;
      EXPECT_NE(err.find("\n    still running, "), std::string::npos) << err;
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(wait_for_none_marked(mark), std::vector<MarkedProcess>{}) << "processes of the run outlived it";
      EXPECT_EQ(entries_of(temporary.path()), std::vector<std::string>{}) << "left in the temporary directory";
      kill_marked(mark);
      if (testing::Test::HasFailure()) return;
    }
  }
  if (not_deliverable.size() == 2) GTEST_SKIP() << "this system can interrupt a program neither way";
  for (std::string_view how : not_deliverable) {
    std::cout << "not tried: this system cannot interrupt a program by " << how << "\n";
  }
  skip_where_leftovers_cannot_be_seen();
}

// The pid of the tool run the suite's first hang notice names, from what the
// suite wrote to its standard error; nullopt when there is no notice.
std::optional<process::ProcessId> hung_tool(const std::string& err) {
  constexpr std::string_view kNotice = " is still waiting for pid ";
  const std::size_t at = err.find(kNotice);
  if (at == std::string::npos) return std::nullopt;
  process::ProcessId pid = 0;
  const char* digits = err.data() + at + kNotice.size();
  if (std::from_chars(digits, err.data() + err.size(), pid).ec != std::errc{} || pid <= 0) return std::nullopt;
  return pid;
}

// A run killed outright leaves its hung tool run going, and it never ends
// by itself: ended here by the pid its hang notice gave, with its group,
// also where the system shows no other process's environment to find it by
// the run's mark. Called before the mark's look ends it, so that the pid is
// still the tool's own; true once the tool has gone.
bool end_hung_tool(const std::string& err) {
  const std::optional<process::ProcessId> pid = hung_tool(err);
  if (!pid) return false;
#ifndef _WIN32
  ::kill(-*pid, SIGKILL);
#endif
  kill_process(*pid);
#ifndef _WIN32
  // Taken over by init once its parent, the run, was killed, and reaped by it.
  const auto give_up = Clock::now() + kSoon;
  while (::kill(*pid, 0) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
#else
  return true;
#endif
}

// What CTest's TIMEOUT does to a hung case: the program is killed outright,
// with no chance to say anything. The transcript of what the case's tool did
// must already be in the log by then, with the first hang notice.
TEST(KilledRun, AHungCaseLeavesItsRecordInTheLog) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const std::string mark = fresh_mark();
  FaultySuiteRun hung("setup_hangs", "native_kiv.native_setup", temporary.path(), mark);
  EXPECT_TRUE(hung.err().shows(" setup testid (10 s so far)\n---- what the tool did in this case (1 run) ----\n"))
      << hung.err().text();
  hung.kill_outright();
  const process::ExitStatus status = hung.wait();
  EXPECT_TRUE(killed_outright(status)) << "exit code " << status.code << ", signal " << status.signal;
  const std::string err = hung.err().text();
  EXPECT_NE(err.find(" setup testid\n    environment: HOME="), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_NE(err.find("\n    still running, "), std::string::npos) << err;
  EXPECT_TRUE(end_hung_tool(err)) << "the hung tool run outlived the killed run\n" << err;
  kill_marked(mark);
}

TEST(KilledRun, ItsHomesGoWithTheNextRunButNotThoseOfARunStillGoing) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const std::string mark = fresh_mark();
  constexpr std::string_view kQuick = "native_kiv.native_list_empty";

  // A run that stays alive, however slow the machine, until it is killed:
  // its setup never returns.
  FaultySuiteRun killed("setup_hangs", "native_kiv.native_setup", temporary.path(), mark);
  const std::optional<std::filesystem::path> home = home_holding(temporary.path(), {});
  ASSERT_TRUE(home) << "the hanging run never made its home";

  // A run alongside, while the first is alive: its home must stay.
  FaultySuiteRun alongside(kBundledUnchanged, kQuick, temporary.path(), mark);
  EXPECT_TRUE(alongside.wait().success()) << alongside.out().text();
  EXPECT_TRUE(std::filesystem::exists(*home)) << "a living run's home was removed";

  // Its hung tool run named, by the pid that ends it below.
  EXPECT_TRUE(killed.err().shows(" is still waiting for pid ")) << killed.err().text();
  killed.kill_outright();
  const process::ExitStatus status = killed.wait();
  EXPECT_TRUE(killed_outright(status)) << "exit code " << status.code << ", signal " << status.signal;
  // What a run killed outright leaves running cannot be helped; ended here.
  EXPECT_TRUE(end_hung_tool(killed.err().text())) << "the hung tool run outlived the killed run\n"
                                                  << killed.err().text();
  kill_marked(mark);
  EXPECT_TRUE(std::filesystem::exists(*home));

  FaultySuiteRun next(kBundledUnchanged, kQuick, temporary.path(), mark);
  EXPECT_TRUE(next.wait().success()) << next.out().text();
  EXPECT_EQ(entries_of(temporary.path()), std::vector<std::string>{}) << "left in the temporary directory";
}

// A terminal is a POSIX property: on Windows a program started from a
// console has no background process groups to be stopped, and the suite's
// pollers have no console at all.
#ifndef _WIN32
// The suite in a session of its own whose controlling terminal, a
// pseudo-terminal nobody types into, is its standard input: as when run from
// an interactive shell. Its output goes to files.
class SuiteOnATerminal {
 public:
  SuiteOnATerminal(std::string_view fault, std::string_view filter, const std::filesystem::path& temporary,
                   std::filesystem::path output, const std::string& mark)
      : output_(std::move(output)) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return;
    const std::string terminal_path = ::ptsname(terminal_);

    std::vector<std::string> strings{NATIVE_KIV_FAULTY, "--gtest_filter=" + std::string(filter)};
    std::vector<char*> argv;
    for (std::string& word : strings) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"KIV_FAULT=" + std::string(fault), "TMPDIR=" + temporary.string(),
                                         std::string(kMarkVariable) + "=" + mark};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      if (!variable.starts_with("KIV_") && !variable.starts_with("GTEST_") && !variable.starts_with("TMPDIR=")) {
        environment.emplace_back(variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = spawn_in_a_session_of_its_own(terminal_path, argv, envp);
  }
  ~SuiteOnATerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }
  SuiteOnATerminal(const SuiteOnATerminal&) = delete;
  SuiteOnATerminal& operator=(const SuiteOnATerminal&) = delete;

  bool started() const { return pid_ > 0; }
  // The suite's wait status, or nullopt when it has not ended by `deadline`.
  std::optional<int> wait_until(Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return status;
      }
      if (ended < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string output() const { return support::read_whole_file(output_); }

 private:
  // Starts the suite as the leader of a new session whose controlling
  // terminal is the one at `terminal_path`, its standard input, with the
  // suite in its foreground group; its output goes to output_. The pid, or
  // -1. By fork, setsid and ioctl(TIOCSCTTY), the one way every Unix has:
  // posix_spawn may run its file actions before its setsid (macOS), and no
  // BSD makes a terminal a session's controlling one when it is opened.
  pid_t spawn_in_a_session_of_its_own(const std::string& terminal_path, const std::vector<char*>& argv,
                                      const std::vector<char*>& envp) const {
    // Between fork and exec, in a program that has other threads, only calls
    // safe in a signal handler: everything else is made beforehand.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const bool ready = ::setsid() >= 0 && ::close(STDIN_FILENO) == 0 &&
                       ::open(terminal_path.c_str(), O_RDWR | O_NOCTTY) == STDIN_FILENO &&
                       ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) == 0 && ::close(STDOUT_FILENO) == 0 &&
                       ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) == STDOUT_FILENO &&
                       ::dup2(STDOUT_FILENO, STDERR_FILENO) == STDERR_FILENO;
    if (ready) ::execve(NATIVE_KIV_FAULTY, argv.data(), envp.data());
    ::_exit(127);
  }

  std::filesystem::path output_;
  int terminal_ = -1;
  pid_t pid_ = -1;
};

TEST(OnATerminal, PollersThatReadTheirSharedStandardInputDoNotHang) {
  // Each poller runs in a process group of its own, in the background of
  // the terminal; one that reads it would be stopped for good, and its case
  // would wait for ever.
  const support::TemporaryDirectory scratch("native_kiv_selftest.");
  const std::filesystem::path temporary = scratch.path() / "tmp";
  std::filesystem::create_directory(temporary);
  const std::string mark = fresh_mark();
  SuiteOnATerminal suite("poll_reads_stdin",
                         "native_kiv.native_poll_and_deliver:native_kiv.native_spool_fallback:"
                         "native_kiv.deferred_send_does_not_wake_idle_poll",
                         temporary, scratch.path() / "output", mark);
  ASSERT_TRUE(suite.started());
  const std::optional<int> status = suite.wait_until(Clock::now() + kSoon);
  ASSERT_TRUE(status.has_value()) << "the suite hung on a terminal:\n" << suite.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << suite.output();
  EXPECT_TRUE(wait_for_none_marked(mark).empty());
  EXPECT_EQ(entries_of(temporary), std::vector<std::string>{}) << "left in the temporary directory";
  kill_marked(mark);
  skip_where_leftovers_cannot_be_seen();
}

#endif

}  // namespace
}  // namespace native_kiv::selftest
