// The POSIX half of faulty_kiv's own process: processes left behind are
// forks of ours, the daemon among them in a session of its own, and a
// standard stream is a descriptor of the standard number.

#include "faulty_kiv/own_process.h"

#include "process/read_some.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace native_kiv::selftest {

std::vector<std::string> arguments_after_program(int argc, ProgramChar** argv) { return {argv + 1, argv + argc}; }

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

process::NativeHandle own_stream(OwnStream stream) { return stream == OwnStream::out ? STDOUT_FILENO : STDERR_FILENO; }

void write_all(process::NativeHandle stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stream, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

process::UniqueHandle copy_of_standard_stream(int number) {
  // Above the standard three, which a run puts other streams in place of.
  return process::UniqueHandle(::fcntl(number, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

void make_standard_stream(int number, process::NativeHandle stream) {
  if (stream < 0) {
    ::close(number);
    return;
  }
  while (::dup2(stream, number) < 0 && errno == EINTR) {
  }
}

void start_without_signals(const std::function<void()>& start) {
  // A new thread starts with the mask of the thread that starts it.
  sigset_t every;
  sigfillset(&every);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &every, &before);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  start();
}

void drain_own_input() {
  std::array<char, 4096> chunk;
  while (process::read_some(STDIN_FILENO, chunk).size > 0) {
  }
}

namespace {

// How often a released caller is looked for: not every system's poll reports
// a reader gone unless an event is asked for, and one that is asked for
// (room to write) is there all the while the reader reads.
constexpr auto kReleaseLook = std::chrono::milliseconds(20);

}  // namespace

void wait_until_released() {
  // A pipe whose reader has gone shows an error or a hang-up; anything else
  // (a file, a terminal) never does.
  for (;;) {
    pollfd own_err{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&own_err, 1, 0) > 0 && (own_err.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    std::this_thread::sleep_for(kReleaseLook);
  }
}

namespace {

// Long enough to outlive any suite run that fails to end it, short enough
// that a failed test leaves nothing for long.
constexpr unsigned kLingerSeconds = 300;
constexpr auto kHold = std::chrono::milliseconds(300);
constexpr auto kLook = std::chrono::milliseconds(10);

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
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kLingerSeconds);
  while (::getppid() == parent && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(kLook);
}

}  // namespace

void leave_behind(Leftovers kind) {
  if (kind == Leftovers::none) return;
  const pid_t us = ::getpid();
  if (::fork() == 0) {
    if (kind == Leftovers::holding_output) {
      // Past our own end however long the run takes (a sanitized tool under
      // load takes seconds), then a moment more.
      outlive_parent(us);
      std::this_thread::sleep_for(kHold);
    } else {
      without_our_streams();
      ::sleep(kLingerSeconds);
    }
    ::_exit(0);
  }
  if (kind == Leftovers::detached) start_daemon();
}

// A fork plays its part where leave_behind starts it.
std::optional<int> play_leftover(std::span<const std::string>) { return std::nullopt; }

void stay_for_ever() {
  for (;;) ::pause();
}

void end_as_killed() {
  std::raise(SIGKILL);
  // SIGKILL cannot be caught or ignored; this is never reached.
  std::abort();
}

}  // namespace native_kiv::selftest
