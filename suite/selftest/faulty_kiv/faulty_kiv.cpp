// faulty_kiv: the bundled kiv with one fault injected, for proving that the
// suite catches what it claims to. KIV_FAULT names the fault (see
// fault_table.cpp); absent or empty, the bundled tool runs unchanged.
//
// This file carries out the plan a fault has for the command line: it runs the
// real tool (or not), relays the real tool's output streams to ours as the
// plan says, writes the plan's own texts and filler, and starts the processes
// a run leaves behind.

#include "faulty_kiv/fault_table.h"
#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

namespace {

// ---- Our own standard output and standard error, as the caller sees them ---

// Writes all of `bytes` to `fd`. A caller that has stopped reading is not an
// error: the rest is dropped, as the caller would never see it anyway.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string filler_block() {
  const std::string line = std::string(63, '.') + '\n';
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  return block;
}

// Writes `bytes` bytes of filler lines to our standard error alone.
void chatter_on_stderr(std::size_t bytes) {
  const std::string block = filler_block();
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    write_all(STDERR_FILENO, std::string_view(block).substr(0, std::min(block.size(), bytes - written)));
  }
}

// Reads our standard input to its end, or to the first error, and drops it.
void drain_own_input() {
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Writes `bytes` bytes of filler lines to both our standard output and our
// standard error. The filler holds nothing a case looks for.
void flood_both(std::size_t bytes) {
  const std::string block = filler_block();
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    const std::string_view chunk = std::string_view(block).substr(0, std::min(block.size(), bytes - written));
    // Alternating streams: a caller that read one stream to its end before
    // the other would stall here, which is the mistake this filler exposes.
    write_all(STDOUT_FILENO, chunk);
    write_all(STDERR_FILENO, chunk);
  }
}

// Returns once the reader of our standard error has closed its end; when
// standard error is no pipe, only a signal ends the wait.
void wait_until_released() {
  // A pipe whose reader has gone reports an error condition, which poll
  // always returns, so no event needs asking for.
  pollfd own_err{STDERR_FILENO, 0, 0};
  while (::poll(&own_err, 1, -1) < 0 && errno == EINTR) {
  }
}

// ---- The real tool's output streams, carried to ours -----------------------

// Carries one of the real tool's output streams to ours as its StreamPlan
// says, as the bytes arrive: a poller is watched while it runs, so nothing
// may wait for the end of the stream except a line still incomplete.
class StreamSink final : public process::OutputSink {
 public:
  // `own_fd` is our stream of the same name, `other_fd` our other output stream.
  StreamSink(const StreamPlan& plan, int own_fd, int other_fd) noexcept;

  // The next bytes of the real stream.
  void take(std::string_view bytes) override;
  // The real stream has ended (a read error ends it as well: nothing more
  // would come).
  void end(std::error_code error) override;
  // There is no real stream, or it has ended.
  void finish();

 private:
  void forward(std::string_view bytes) const;

  StreamPlan plan_;
  int own_fd_;
  // Where the real bytes go; -1 for nowhere.
  int target_fd_;
  // The start of a line whose line feed has not arrived yet.
  std::string pending_;
};

int target_of(Route route, int own_fd, int other_fd) {
  switch (route) {
    case Route::same: return own_fd;
    case Route::other: return other_fd;
    case Route::nowhere: break;
  }
  return -1;
}

StreamSink::StreamSink(const StreamPlan& plan, int own_fd, int other_fd) noexcept
    : plan_(plan), own_fd_(own_fd), target_fd_(target_of(plan.route, own_fd, other_fd)) {}

void StreamSink::take(std::string_view bytes) {
  if (plan_.edit == nullptr) {
    forward(bytes);
    return;
  }
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    forward(plan_.edit(std::string_view(pending_).substr(start, end + 1 - start)));
  }
  pending_.erase(0, start);
}

void StreamSink::end(std::error_code) { finish(); }

void StreamSink::finish() {
  // Only an edited stream holds bytes back: a last line without a line feed.
  if (!pending_.empty()) forward(plan_.edit(pending_));
  pending_.clear();
  write_all(own_fd_, plan_.then_write);
}

void StreamSink::forward(std::string_view bytes) const {
  if (target_fd_ >= 0) write_all(target_fd_, bytes);
}

// ---- Processes a run leaves behind -----------------------------------------

// Long enough to outlive any suite run that fails to end it, short enough
// that a failed test leaves nothing for long.
constexpr unsigned kLingerSeconds = 300;
constexpr useconds_t kHoldMicroseconds = 300'000;
constexpr useconds_t kLookMicroseconds = 10'000;

void without_our_streams() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
}

// A daemon: a session of its own, and a parent that is gone.
void start_daemon() {
  const pid_t first = ::fork();
  if (first != 0) {
    if (first > 0) {
      while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return;
  }
  ::setsid();
  if (::fork() == 0) {
    without_our_streams();
    ::sleep(kLingerSeconds);
  }
  ::_exit(0);
}

// Returns once the process that started us has ended (we have been handed
// to another parent), or after the linger time at the latest.
void outlive_parent(pid_t parent) {
  for (unsigned waited = 0; ::getppid() == parent && waited < kLingerSeconds * 1'000'000; waited += kLookMicroseconds) {
    ::usleep(kLookMicroseconds);
  }
}

// Starts the processes `kind` says a run leaves behind, and returns at once.
void leave_behind(Leftovers kind) {
  if (kind == Leftovers::none) return;
  const pid_t us = ::getpid();
  if (::fork() == 0) {
    if (kind == Leftovers::holding_output) {
      // Past our own end however long the run takes (a sanitized tool under
      // load takes seconds), then a moment more.
      outlive_parent(us);
      ::usleep(kHoldMicroseconds);
    } else {
      without_our_streams();
      ::sleep(kLingerSeconds);
    }
    ::_exit(0);
  }
  if (kind == Leftovers::detached) start_daemon();
}

// Waits until a signal ends us.
[[noreturn]] void stay_for_ever() {
  for (;;) ::pause();
}

// ---- Carrying a plan out ---------------------------------------------------

constexpr std::string_view kRealKiv = KIV_REAL_TOOL;

// The identity a command line names: the word after the command.
std::string identity_in(std::span<const std::string> args) { return args.size() > 1 ? args[1] : std::string(); }

std::vector<std::string> real_args(const Plan& plan, std::span<const std::string> args) {
  if (plan.run == RealRun::setup_only) return {"setup", identity_in(args)};
  std::vector<std::string> kept;
  for (const std::string& arg : args) {
    if (arg != plan.drop_argument) kept.push_back(arg);
  }
  return kept;
}

process::Child start_real(const Plan& plan, std::span<const std::string> args) {
  // Sharing our standard input hands the caller's bytes on untouched, and a
  // poller's inherited input stays what the caller made it. Input to be
  // ignored is a pipe of the real tool's own, closed at once: empty.
  const bool own_input = plan.input == Input::ignored;
  // In our process group: the real tool stands in for us, and whoever ends
  // us by our group ends it too.
  process::Child child = process::Child::spawn(
      {std::string(kRealKiv), real_args(plan, args), {}, own_input, /*own_process_group=*/false});
  child.stdin_pipe().reset();
  return child;
}

// A run that ends by a signal is told the way a shell tells it.
int code_of(const process::ExitStatus& status) { return status.signal != 0 ? 128 + status.signal : status.code; }

void remove_ready_marker(std::span<const std::string> args) {
  const char* data_dir = std::getenv("VSK_HOME");
  if (data_dir == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(data_dir) / "kivery" / identity_in(args) / "ready", ignored);
}

// Runs the command line `args` as `plan` says, in place of the real tool, and
// returns the exit code to end with.
int carry_out(const Plan& plan, std::span<const std::string> args) {
  leave_behind(plan.leave);
  if (plan.flood_bytes > 0) flood_both(plan.flood_bytes);
  if (plan.err_chatter_bytes > 0) chatter_on_stderr(plan.err_chatter_bytes);
  if (plan.read_input_first) drain_own_input();
  StreamSink out(plan.out, STDOUT_FILENO, STDERR_FILENO);
  StreamSink err(plan.err, STDERR_FILENO, STDOUT_FILENO);
  int real_code = 0;
  if (plan.run == RealRun::none) {
    out.finish();
    err.finish();
  } else {
    process::Child child = start_real(plan, args);
    // Its standard input is ours or closed already: nothing to write.
    process::pump(child, {}, out, err);
    real_code = code_of(child.wait());
  }
  if (plan.remove_ready_marker) remove_ready_marker(args);
  if (plan.afterwards == Afterwards::linger_until_released) wait_until_released();
  if (plan.afterwards == Afterwards::never_end) stay_for_ever();
  if (plan.raise_signal != 0) std::raise(plan.raise_signal);
  return plan.exit_code != nullptr ? plan.exit_code(real_code) : real_code;
}

// Set apart from the tool's own exit codes, so a broken fault run is not
// mistaken for a verdict of the tool.
constexpr int kUnknownFault = 125;
constexpr int kCannotRunRealTool = 126;

}  // namespace

}  // namespace native_kiv::selftest

int main(int argc, char** argv) {
  using namespace native_kiv::selftest;
  // A caller that stops reading must cost us the output, not our exit code.
  native_kiv::process::ignore_broken_pipe_signal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* chosen = std::getenv("KIV_FAULT");
  const std::string name = chosen != nullptr ? chosen : "";
  Plan plan;
  if (!name.empty()) {
    const Fault* fault = find_fault(name);
    if (fault == nullptr) {
      write_all(STDERR_FILENO, "faulty_kiv: no fault is called '" + name + "'\n");
      return kUnknownFault;
    }
    if (const Plan* fitting = fault->plan_for(args)) plan = *fitting;
  }
  try {
    return carry_out(plan, args);
  } catch (const std::exception& error) {
    write_all(STDERR_FILENO, std::string("faulty_kiv: ") + error.what() + "\n");
    return kCannotRunRealTool;
  }
}
