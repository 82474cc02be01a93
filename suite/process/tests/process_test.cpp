// The process layer against a stand-in tool that leaves processes behind: a
// child leads a group of its own (on Windows: a job), ends with it, and the
// program's registry ends whatever is left at its end; and what goes through
// a child's arguments, environment and pipes arrives as it was sent.
#include "process/background_pump.h"
#include "process/child_registry.h"
#include "process/process.h"
#include "process/read_some.h"
#include "process/stream_drain.h"
#include "system_features.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace native_kiv::process {

void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << "{code " << status.code << ", signal " << status.signal << "}";
}

namespace {

#ifdef _WIN32
// Windows has no signals: a child ended from outside exits with code 1.
const ExitStatus kKilled{1, 0};
const ExitStatus kTerminated{1, 0};

ProcessId own_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

UniqueHandle open_process(ProcessId pid, DWORD access) {
  return UniqueHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

// A live process: one that can still be opened and has not ended.
bool alive(ProcessId pid) {
  const UniqueHandle process = open_process(pid, SYNCHRONIZE);
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Waits for `pid` to go, giving up only far beyond any plausible delay.
bool goes(ProcessId pid) {
  const UniqueHandle process = open_process(pid, SYNCHRONIZE);
  return !process || WaitForSingleObject(process.get(), 30'000) == WAIT_OBJECT_0;
}

void end_process(ProcessId pid) { TerminateProcess(open_process(pid, PROCESS_TERMINATE).get(), 1); }

bool write_to(const UniqueHandle& pipe, std::string_view bytes) {
  DWORD n = 0;
  return WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
}

UniqueHandle create_file(const std::filesystem::path& path) {
  return UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}
#else
const ExitStatus kKilled{-1, SIGKILL};
const ExitStatus kTerminated{-1, SIGTERM};

ProcessId own_id() { return ::getpid(); }

#if HAVE_PROC_FILESYSTEM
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
#else
// A process that has not been reaped. POSIX cannot tell a zombie from a live
// process, so one that has ended counts until its parent (for an orphan, init)
// has reaped it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
#endif

// Waits for `pid` to go, giving up only far beyond any plausible delay.
bool goes(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void end_process(pid_t pid) { ::kill(pid, SIGKILL); }

bool write_to(const UniqueHandle& pipe, std::string_view bytes) {
  return ::write(pipe.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

UniqueHandle create_file(const std::filesystem::path& path) {
  return UniqueHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}
#endif

// The first line the child writes to `out`, without its line feed.
std::string first_line(const UniqueHandle& out) {
  std::string line;
  for (char c = 0; read_some(out.get(), std::span(&c, 1)).size == 1 && c != '\n';) line.push_back(c);
  return line;
}

// A child that leaves a process behind: the child, its group as it reports
// it (on Windows, its own id), and the id of the process it left.
struct Family {
  Child child;
  ProcessId group = 0;
  ProcessId left_behind = 0;
};

Family start_family() {
  Family family{Child::spawn({.program = FAKE_TOOL, .args = {"family"}}), 0, 0};
  std::istringstream(first_line(family.child.stdout_pipe())) >> family.group >> family.left_behind;
  return family;
}

TEST(ChildProcess, LeadsAProcessGroupOfItsOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no process groups; a child's job is tested by KillEndsTheWholeGroup";
#endif
  Family family = start_family();
  EXPECT_EQ(family.group, family.child.pid());
  family.child.kill();
  family.child.wait();
}

TEST(ChildProcess, KillEndsTheWholeGroup) {
  Family family = start_family();
  ASSERT_GT(family.left_behind, 0);
  family.child.kill();
  EXPECT_EQ(family.child.wait(), kKilled);
  EXPECT_TRUE(goes(family.left_behind)) << "what the child left in its group survived it";
}

TEST(ChildProcess, DroppedWithoutBeingWaitedForItEndsWithItsGroup) {
  ProcessId child = 0;
  ProcessId left_behind = 0;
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
  EXPECT_EQ(*ended, kKilled);
  EXPECT_EQ(family.child.pid(), kNoProcess);
  EXPECT_EQ(family.child.try_wait(), kKilled);
  EXPECT_TRUE(goes(family.left_behind));
}

// Each ends the child alone: what it left in its group (on Windows, its job)
// runs on.
TEST(ChildProcess, SendSignalAndKillAloneEndTheChildAloneNotItsGroup) {
  struct Way {
    std::string what;
    std::function<void(Child&)> end;
    ExitStatus status;
  };
  const std::vector<Way> ways{
      {"send_signal(SIGTERM)", [](Child& child) { child.send_signal(SIGTERM); }, kTerminated},
      {"kill_alone", [](Child& child) { child.kill_alone(); }, kKilled},
  };
  for (const Way& way : ways) {
    Family family = start_family();
    ASSERT_GT(family.left_behind, 0) << way.what;
    way.end(family.child);
    EXPECT_EQ(family.child.wait(), way.status) << way.what;
    EXPECT_TRUE(alive(family.left_behind)) << way.what << " reached the child's group";
    end_process(family.left_behind);
    EXPECT_TRUE(goes(family.left_behind)) << way.what;
    way.end(family.child);  // reaped: nothing is reached
  }
}

// Exit codes arrive exactly, the full range a POSIX status can carry.
TEST(ChildProcess, ExitCodesArriveExactly) {
  for (const int code : {0, 1, 2, 42, 127, 255}) {
    Child child = Child::spawn({.program = FAKE_TOOL, .args = {"exit", std::to_string(code)}});
    EXPECT_EQ(child.wait(), (ExitStatus{code, 0})) << code;
  }
}

// What the child's "args" mode printed: each argument, ended by a NUL.
std::vector<std::string> arguments_seen(const std::vector<std::string>& args) {
  std::vector<std::string> request_args{"args"};
  request_args.insert(request_args.end(), args.begin(), args.end());
  Child child = Child::spawn({.program = FAKE_TOOL, .args = request_args});
  const Captured captured = communicate(child, std::nullopt);
  EXPECT_TRUE(captured.status.success());
  const std::string& out = captured.out;
  std::vector<std::string> seen;
  std::istringstream listing(out);
  for (std::string arg; std::getline(listing, arg, '\0');) seen.push_back(arg);
  return seen;
}

// Windows hands a child one command line that the child splits again, by
// rules on blanks, quotes and the backslashes before quotes: each of these
// has broken a naive quoting.
TEST(SpawnRequest, ArgumentsReachTheChildVerbatim) {
  const std::vector<std::string> args{
      "plain",
      "",
      "two words",
      "tab\there",
      "line\nfeed",
      "\"quoted\"",
      "a\"b",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "\\\"escaped quote\\\"",
      "\\\\server\\share\\dir with space\\",
      "ends with quote\"",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6",  // UTF-8: two-, three- and four-byte forms
  };
  EXPECT_EQ(arguments_seen(args), args);
}

TEST(SpawnRequest, EnvironmentEditsApplyInOrderToACopyOfOurs) {
  struct Row {
    std::vector<EnvEdit> edits;
    std::string expected;
  };
  const std::vector<Row> rows{
      {{{"KIVT", "a"}}, "set:a"},
      {{{"KIVT", "a"}, {"KIVT", std::nullopt}}, "unset"},
      {{{"KIVT", "a"}, {"KIVT", std::nullopt}, {"KIVT", "b"}}, "set:b"},
      {{{"KIVT", ""}}, "set:"},
      {{{"KIVT", "caf\xC3\xA9 = \xE2\x82\xAC"}}, "set:caf\xC3\xA9 = \xE2\x82\xAC"},
#ifdef _WIN32
      // Windows matches variable names without regard to case.
      {{{"KIVT", "a"}, {"kivt", "b"}}, "set:b"},
      {{{"KIVT", "a"}, {"Kivt", std::nullopt}}, "unset"},
#endif
  };
  for (const Row& row : rows) {
    Child child = Child::spawn({.program = FAKE_TOOL, .args = {"env", "KIVT"}, .env_edits = row.edits});
    EXPECT_EQ(communicate(child, std::nullopt).out, row.expected) << row.expected;
  }
}

// The child's whole environment as it lists it: "NAME=value" entries, in order.
std::vector<std::string> environment_seen(const std::vector<EnvEdit>& edits) {
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"environment"}, .env_edits = edits});
  const Captured captured = communicate(child, std::nullopt);
  EXPECT_TRUE(captured.status.success());
  std::vector<std::string> entries;
  std::istringstream listing(captured.out);
  for (std::string entry; std::getline(listing, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// An environment listing in short: the test's variables (those that begin
// with "KIVT_") as they are, and each run of others as how many there are.
std::string layout(const std::vector<std::string>& entries) {
  std::string text;
  std::size_t others = 0;
  for (const std::string& entry : entries) {
    if (!entry.starts_with("KIVT_")) {
      ++others;
      continue;
    }
    if (others > 0) text += "(" + std::to_string(std::exchange(others, 0)) + " others) ";
    text += entry + " ";
  }
  if (others > 0) text += "(" + std::to_string(others) + " others)";
  return text;
}

// A variable of our own environment, set for as long as this lives.
class OwnVariable {
 public:
  OwnVariable(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    ::setenv(name, value, 1);
#endif
  }
  ~OwnVariable() {
#ifdef _WIN32
    SetEnvironmentVariableA(name_, nullptr);
#else
    ::unsetenv(name_);
#endif
  }
  OwnVariable(const OwnVariable&) = delete;
  OwnVariable& operator=(const OwnVariable&) = delete;

 private:
  const char* name_;
};

// The same rule on every platform, down to the order of the entries: an
// edited variable keeps its place, a new one is appended, a removed one is
// dropped, and one removed and set again is a new one.
TEST(SpawnRequest, EnvironmentEditsKeepTheOrderOfOurs) {
  const OwnVariable edited("KIVT_OURS_1", "one");
  const OwnVariable after_it("KIVT_OURS_2", "two");
  // A child may set variables of its own as it starts (under Wine it does),
  // after those it was given: a new variable marks where those end.
  const std::vector<std::string> marked = environment_seen({{"KIVT_END", "end"}});
  const auto end = std::find(marked.begin(), marked.end(), "KIVT_END=end");
  ASSERT_NE(end, marked.end());
  const std::vector<std::string> ours(marked.begin(), end);
  const std::vector<std::string> its_own(end + 1, marked.end());
  const auto place = std::find(ours.begin(), ours.end(), "KIVT_OURS_1=one");
  ASSERT_NE(place, ours.end());
  // Something of ours after it, so that a move to the end would show.
  ASSERT_NE(std::find(place, ours.end(), "KIVT_OURS_2=two"), ours.end());
  const std::vector<std::string> before(ours.begin(), place);
  const std::vector<std::string> after(place + 1, ours.end());
  const std::vector<std::string> without = joined(before, after);
  // What the child lists when it was given `entries`.
  const auto given = [&](const std::vector<std::string>& entries) { return joined(entries, its_own); };

  struct Row {
    std::string what;
    std::vector<EnvEdit> edits;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows{
      {"an edited variable keeps its place",
       {{"KIVT_OURS_1", "edited"}},
       given(joined(before, joined({"KIVT_OURS_1=edited"}, after)))},
      {"new ones are appended in order",
       {{"KIVT_B", "1"}, {"KIVT_A", "2"}},
       given(joined(ours, {"KIVT_B=1", "KIVT_A=2"}))},
      {"a new one edited again keeps its place",
       {{"KIVT_A", "1"}, {"KIVT_B", "2"}, {"KIVT_A", "3"}},
       given(joined(ours, {"KIVT_A=3", "KIVT_B=2"}))},
      {"a removed one is dropped", {{"KIVT_OURS_1", std::nullopt}}, given(without)},
      {"one removed and set again is a new one",
       {{"KIVT_OURS_1", std::nullopt}, {"KIVT_OURS_1", "again"}},
       given(joined(without, {"KIVT_OURS_1=again"}))},
      {"removing one we lack changes nothing", {{"KIVT_ABSENT", std::nullopt}}, given(ours)},
#ifdef _WIN32
      // Windows matches names without regard to case; the name stays as ours spells it.
      {"a name in another case is the same variable",
       {{"kivt_ours_1", "edited"}},
       given(joined(before, joined({"KIVT_OURS_1=edited"}, after)))},
#endif
  };
  for (const Row& row : rows) {
    const std::vector<std::string> seen = environment_seen(row.edits);
    EXPECT_TRUE(seen == row.expected) << row.what << ": " << layout(seen) << "\n  where it should be "
                                      << layout(row.expected);
  }
}

TEST(Pump, EveryByteValueArrivesAsItWasSent) {
  std::string bytes;
  for (int round = 0; round < 64; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"echo"}});
  const Captured captured = communicate(child, bytes);
  EXPECT_TRUE(captured.status.success());
  EXPECT_EQ(captured.out, bytes);
  EXPECT_EQ(captured.err, "");
}

// The child fills both output streams before it reads any input: a pump
// that served one pipe at a time would wait for ever.
TEST(Pump, EightMebibytesOnBothStreamsAndInputAtOnce) {
  constexpr std::size_t kEach = 8 << 20;
  const std::string input(kEach, 'i');
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"flood", std::to_string(kEach)}});
  const Captured captured = communicate(child, input);
  EXPECT_TRUE(captured.status.success());
  EXPECT_EQ(captured.out, std::string(kEach, 'o') + "read:" + std::to_string(kEach));
  EXPECT_EQ(captured.err, std::string(kEach, 'e'));
  EXPECT_FALSE(captured.out_error);
  EXPECT_FALSE(captured.err_error);
}

// A pump that collects both streams into strings, in steps.
struct Collected {
  std::string out, err;
  std::error_code out_error, err_error;
  StringSink out_sink{out, out_error};
  StringSink err_sink{err, err_error};
};

TEST(Pump, UntilReturnsOnceWhatItWaitsForHasArrivedWhileTheChildRuns) {
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"family"}});
  Collected collected;
  Pump pump(child, {}, collected.out_sink, collected.err_sink);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(pump.until([&] { return collected.out.find('\n') != std::string::npos; }, deadline));
  EXPECT_FALSE(child.try_wait().has_value());
  ProcessId group = 0;
  ProcessId left_behind = 0;
  std::istringstream(collected.out) >> group >> left_behind;
  EXPECT_EQ(group, child.pid());

  // Nothing more comes: the deadline ends the wait, and the child runs on.
  EXPECT_FALSE(pump.until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(child.try_wait().has_value());

  child.kill();
  pump.to_end();
  EXPECT_EQ(child.wait(), kKilled);
  EXPECT_TRUE(goes(left_behind));
}

TEST(Pump, FeedsInputAcrossStepsAndRunsToTheEnd) {
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"flood", "200000"}});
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

// The caller's thread waits for the child while the pump reads on its own.
TEST(BackgroundPump, ReadsBothStreamsWhileTheChildIsWaitedForElsewhere) {
  constexpr std::size_t kEach = 1 << 20;
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"spew", std::to_string(kEach)}});
  Collected collected;
  BackgroundPump reader(child, collected.out_sink, collected.err_sink);
  // The child can only end once the other thread has read what it wrote.
  EXPECT_TRUE(child.wait().success());
  reader.finish();
  EXPECT_FALSE(reader.failure());
  EXPECT_EQ(collected.out, std::string(kEach, 'o'));
  EXPECT_EQ(collected.err, std::string(kEach, 'e'));
}

TEST(BackgroundPump, StopEndsAWaitForOutputThatIsStillToCome) {
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"sleep", "60"}});
  Collected collected;
  BackgroundPump reader(child, collected.out_sink, collected.err_sink);
  std::future<void> stopped = std::async(std::launch::async, [&reader] { reader.stop(); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_FALSE(child.try_wait().has_value()) << "the stop ended the child";
  // Ended either way, so that a reader that was not stopped ends too.
  child.kill();
  stopped.get();
  EXPECT_TRUE(in_time) << "the reader did not stop";
  EXPECT_EQ(child.wait(), kKilled);
}

#ifndef _WIN32
// The exit is told as it comes, while a process the child left behind holds
// its output open (seen where an exit can be watched beside the pipes).
TEST(BackgroundPump, TellsAtOnceOfAnExitWhileWhatTheChildLeftHoldsItsOutput) {
  Child child = Child::spawn({.program = "/bin/sh", .args = {"-c", "sleep 60 & exit 3"}});
  Collected collected;
  std::promise<void> told;
  BackgroundPump reader(child, collected.out_sink, collected.err_sink, [&told] { told.set_value(); });
  EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the exit was not told while the output stayed open";
  reader.stop();
  EXPECT_TRUE(reader.held_open_after_exit());
  EXPECT_EQ(child.wait(), (ExitStatus{3, 0}));
}
#endif

// Whether the child holds descriptor `fd`, as its "fds" mode lists them
// (on Windows: which of its three standard streams it was given).
bool child_holds(SpawnRequest request, int fd) {
  request.program = FAKE_TOOL;
  request.args = {"fds"};
  Child child = Child::spawn(request);
  std::istringstream listing(communicate(child, std::nullopt).out);
  for (int held = 0; listing >> held;) {
    if (held == fd) return true;
  }
  return false;
}

// The descriptors a child holds, as its "fds" mode lists them.
std::string descriptors_of_a_child() {
  Child listing = Child::spawn({.program = FAKE_TOOL, .args = {"fds"}});
  return communicate(listing, std::nullopt).out;
}

// Cases start their tools side by side, each on a thread of its own: a child
// holds what a child started alone holds (its three streams), never a pipe
// of a child started before it, nor one the program made for itself.
TEST(SpawnRequest, AChildHoldsNoPipeOfAnotherChildNorOfTheProgram) {
  const std::string alone = descriptors_of_a_child();
  // Waits for its input to end, its pipes open meanwhile; ended when dropped.
  const Child running = Child::spawn({.program = FAKE_TOOL, .args = {"echo"}});
  const Pipe own = make_pipe();
  EXPECT_EQ(descriptors_of_a_child(), alone);
}

#ifndef _WIN32
// A descriptor another part of the program opened without close-on-exec (as
// GoogleTest's --gtest_stream_result_to socket is) reaches no child: each
// child holds its three standard streams and nothing else, also one started
// in another directory or with its standard input closed.
TEST(SpawnRequest, ADescriptorNotCloseOnExecReachesNoChild) {
  const UniqueHandle inheritable(::open("/dev/null", O_RDONLY));  // without O_CLOEXEC, on purpose
  ASSERT_TRUE(inheritable);
  ASSERT_EQ(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(descriptors_of_a_child(), "0 1 2 ");
  EXPECT_FALSE(child_holds({.working_directory = std::filesystem::temp_directory_path()}, inheritable.get()));
  EXPECT_FALSE(child_holds({.stdin_from = kClosedStream}, inheritable.get()));
}
#endif

TEST(SpawnRequest, AChildCanRunWithoutStandardInput) {
  constexpr int kStdin = 0;
  constexpr int kStdout = 1;
  EXPECT_TRUE(child_holds({}, kStdin));
  EXPECT_FALSE(child_holds({.stdin_from = kClosedStream}, kStdin));
  EXPECT_TRUE(child_holds({.stdin_from = kClosedStream}, kStdout));
}

TEST(SpawnRequest, StandardStreamsCanBeHandlesOfTheCaller) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(own_id()));
  {
    UniqueHandle output = create_file(file);
    ASSERT_TRUE(output);
    Pipe input = make_pipe();
    Child child = Child::spawn(
        {.program = FAKE_TOOL, .args = {"echo"}, .stdin_from = input.read.get(), .stdout_to = output.get()});
    EXPECT_FALSE(child.stdin_pipe());
    EXPECT_FALSE(child.stdout_pipe());
    // Our end of a pipe of our own, handed to the child for the pump to feed.
    child.stdin_pipe() = std::move(input.write);
    Captured captured = communicate(child, "through the caller's pipe");
    EXPECT_TRUE(captured.status.success());
    EXPECT_EQ(captured.out, "");
  }
  std::ifstream written(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "through the caller's pipe");
  written.close();
  std::filesystem::remove(file);
}

TEST(SpawnRequest, TheChildStartsInTheWorkingDirectoryGiven) {
  const std::filesystem::path tool = FAKE_TOOL;
  Child child = Child::spawn(
      {.program = tool.filename().string(), .args = {"exit", "3"}, .working_directory = tool.parent_path()});
  EXPECT_EQ(child.wait().code, 3);
}

#ifdef _WIN32
// Another part of the program may make a handle inheritable (a library, a
// spawn on another thread between making its copies and starting its
// child); a child of ours inherits only its own three.
TEST(SpawnRequest, AHandleMadeInheritableElsewhereDoesNotReachTheChild) {
  Pipe pipe = make_pipe();
  ASSERT_TRUE(SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("process_test_hold_" + std::to_string(own_id()));
  std::filesystem::create_directories(dir);
  Child child = Child::spawn({.program = FAKE_TOOL, .args = {"hold", dir.string()}});
  pipe.write.reset();
  // With the write end closed here, only a child holding a copy keeps the
  // pipe from reporting its end.
  char byte = 0;
  EXPECT_TRUE(read_some(pipe.read.get(), std::span(&byte, 1)).ended());
  EXPECT_FALSE(child.try_wait().has_value()) << "the child was not running meanwhile";
  std::ofstream(dir / "go").close();
  EXPECT_TRUE(child.wait().success());
  std::filesystem::remove_all(dir);
}
#endif

// What a drain handed over, and how often it told the end.
struct DrainedBytes final : OutputSink {
  void take(std::string_view bytes) override { drained.append(bytes); }
  void end(std::error_code error) override {
    ++ends;
    ended_by = error;
  }

  std::string drained;
  int ends = 0;
  std::error_code ended_by;
};

TEST(StreamDrain, HandsOverEveryByteToTheEndOfTheStream) {
  Pipe pipe = make_pipe();
  DrainedBytes sink;
  StreamDrain drain(std::move(pipe.read), sink);
  const std::string bytes(1 << 20, 'd');
  ASSERT_TRUE(write_to(pipe.write, bytes));
  pipe.write.reset();
  EXPECT_FALSE(drain.finish());
  // finish() has joined the drain's thread, the sink's only user.
  EXPECT_EQ(sink.drained, bytes);
  EXPECT_EQ(sink.ends, 1);
  EXPECT_FALSE(sink.ended_by);
}

TEST(StreamDrain, StopEndsAReadThatWouldWaitForEverAndClosesThePipe) {
  // A write to the closed pipe must fail, not end this program.
  ignore_broken_pipe_signal();
  Pipe pipe = make_pipe();
  DrainedBytes sink;
  StreamDrain drain(std::move(pipe.read), sink);
  drain.stop();
  EXPECT_FALSE(write_to(pipe.write, "x")) << "the pipe was still open for reading";
  EXPECT_EQ(sink.ends, 0) << "a stopped drain told the sink the stream had ended";
}

TEST(ChildRegistry, EndsAtItsEndWhatReleasedChildrenAndReapedOnesLeft) {
  ProcessId released = 0;
  ProcessId released_left = 0;
  ProcessId reaped_left = 0;
  {
    ChildRegistry registry;
    Family reaped = start_family();
    reaped_left = reaped.left_behind;
    reaped.child.send_signal(SIGTERM);
    reaped.child.wait();
    Family family = start_family();
    released = family.child.pid();
    released_left = family.left_behind;
    family.child.release();
    EXPECT_TRUE(alive(released));
    EXPECT_TRUE(alive(released_left));
    EXPECT_TRUE(alive(reaped_left));
  }
  EXPECT_TRUE(goes(released)) << "a released child outlived its registry";
  EXPECT_TRUE(goes(released_left));
  // Its group's leader was kept unreaped until the registry ended the group,
  // also where it went to init, no process being the reaper of its
  // descendants.
  EXPECT_TRUE(goes(reaped_left));
}

#ifndef _WIN32
// A tool that exits at once, leaving a process in its group, and the pid of
// that process.
struct LeftInGroup {
  Child tool;
  pid_t left = 0;
};

LeftInGroup start_leaving() {
  LeftInGroup started{Child::spawn({.program = FAKE_TOOL, .args = {"leave"}})};
  started.left = std::stoi("0" + first_line(started.tool.stdout_pipe()));
  return started;
}

// POSIX only here: on Windows what a child leaves stays in its job, ended
// with it. A tool's exit is read but the tool is left unreaped, so that its
// group's id cannot go to another process, until its owner lets go of it:
// then what it left in its group is ended, on every system, with a reaper of
// descendants or without.
TEST(ChildProcess, WhatItLeftInItsGroupEndsWhenItsOwnerLetsGoAfterItExited) {
  pid_t left = 0;
  {
    LeftInGroup leaving = start_leaving();
    ASSERT_GT(leaving.left, 0);
    left = leaving.left;
    EXPECT_EQ(leaving.tool.wait(), (ExitStatus{0, 0}));
    EXPECT_EQ(leaving.tool.pid(), kNoProcess);
    EXPECT_TRUE(alive(left)) << "ended while its tool's owner still held it";
  }
  EXPECT_TRUE(goes(left)) << "what the tool left in its group outlived it";
}

// With the program's registry, a case's tool runs go before the case ends:
// what they left in their groups is ended at the case's end, on the case's
// thread, and not at another case's.
TEST(ChildRegistry, EndsWhatAnExitedToolLeftInItsGroupAtTheEndOfItsCase) {
  ChildRegistry registry;
  pid_t left = 0;
  {
    LeftInGroup leaving = start_leaving();
    ASSERT_GT(leaving.left, 0);
    left = leaving.left;
    EXPECT_EQ(leaving.tool.wait(), (ExitStatus{0, 0}));
  }
  EXPECT_TRUE(alive(left)) << "ended before its case's end";
  std::thread([&registry] { registry.reap_orphans(); }).join();
  EXPECT_TRUE(alive(left)) << "ended at the end of a case on another thread";
  registry.reap_orphans();
  EXPECT_TRUE(goes(left)) << "what the tool left in its group outlived its case";
}

// POSIX only: Windows has neither zombies nor a reaper of orphans; what a
// child leaves there stays in its job, which the test above covers.
TEST(ChildRegistry, ReapsWhatIsHandedToItAndEndsWhatIsLeftAtItsEnd) {
#if !HAVE_CHILD_SUBREAPER
  GTEST_SKIP() << "this system lets no process be the reaper of its descendants: an orphan goes to init, "
                  "not to the registry";
#else
  pid_t released = 0;
  pid_t left_behind = 0;
  {
    ChildRegistry registry;
    Child tool = Child::spawn({.program = FAKE_TOOL, .args = {"orphan"}});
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
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(released)))
      << "a released child outlived its registry";
  EXPECT_TRUE(goes(left_behind));
#endif
}
#endif

}  // namespace
}  // namespace native_kiv::process
