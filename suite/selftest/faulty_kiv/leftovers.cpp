#include "leftovers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace native_kiv::selftest {

namespace {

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

}  // namespace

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

void stay_for_ever() {
  for (;;) ::pause();
}

}  // namespace native_kiv::selftest
