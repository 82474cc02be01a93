#include <sys/random.h>  // getentropy on macOS; <unistd.h> declares it on Linux and FreeBSD
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "diagnostics.h"
#include "os_process.h"

namespace kiv {

void prepare_process() {
  // A write past a file size limit then fails with EFBIG, and a write to a
  // reader that has gone with EPIPE; the tool reports either and cleans up
  // after it (a poller puts the message back) instead of being killed
  // mid-message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // The store is private whatever the caller's umask: directories 0700,
  // files 0600, as they are asked for.
  ::umask(077);
}

long long current_process_id() { return ::getpid(); }

long long parent_process_id() { return ::getppid(); }

// Signal 0 probes for the process without touching it. A pid that cannot be a
// process (0 would address our own process group) counts as gone.
bool process_is_running(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getentropy(&bits, sizeof bits) != 0) fail_with_errno("cannot obtain random bytes", errno);
  return bits;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::span<const char* const> home_variables() {
  static constexpr const char* kNames[] = {"HOME"};
  return kNames;
}

StopRequestHold::StopRequestHold() noexcept {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &saved_);
}

StopRequestHold::~StopRequestHold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace kiv
