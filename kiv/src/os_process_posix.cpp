#include <sys/random.h>  // getentropy on macOS; <unistd.h> declares it on Linux and FreeBSD
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iterator>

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

namespace {

// What the signal handlers share with the poller. A handler reaches nothing
// but objects of static duration, so these belong to the process, as its
// signal dispositions do; a StopRequestWatch installs the handlers and a
// StopRequestHold sets `holding`.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t holding = 0;    // a StopRequestHold lives
volatile std::sig_atomic_t requested = 0;  // the stop signal that came during a hold; 0 for none

// Ends the process as `signal` does by default: at once, or, inside its own
// handler, where it is blocked, as the handler returns.
void end_by(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void on_stop_request(int signal) {
  if (holding == 0) {
    end_by(signal);
    return;
  }
  requested = signal;
}

// Its coming interrupts a blocked call; that is all it is for.
void on_interrupt(int) {}

// Without SA_RESTART, so that a write blocked when the signal comes returns
// to its caller instead of going on blocking.
void install(int signal, void (*handler)(int), struct sigaction& saved) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, &saved);
}

}  // namespace

StopRequestWatch::StopRequestWatch() {
  static_assert(std::size(kStopSignals) == sizeof saved_stops_ / sizeof saved_stops_[0]);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &saved_stops_[i]);
    if (saved_stops_[i].sa_handler != SIG_IGN) install(kStopSignals[i], on_stop_request, saved_stops_[i]);
  }
  install(SIGALRM, on_interrupt, saved_alarm_);
}

StopRequestWatch::~StopRequestWatch() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &saved_stops_[i], nullptr);
  sigaction(SIGALRM, &saved_alarm_, nullptr);
}

// The fences keep the compiler from moving the hold's work across the
// changes of `holding`, which a handler may look at any moment.
StopRequestHold::StopRequestHold(const StopRequestWatch&) noexcept {
  holding = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

StopRequestHold::~StopRequestHold() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  holding = 0;
  if (const int signal = requested; signal != 0) end_by(signal);
}

bool StopRequestHold::stop_requested() const noexcept { return requested != 0; }

BlockedCallInterrupts::BlockedCallInterrupts(const StopRequestWatch&) noexcept {
  const auto interval = static_cast<suseconds_t>(std::chrono::microseconds(kInterruptInterval).count());
  const itimerval every{{0, interval}, {0, interval}};
  setitimer(ITIMER_REAL, &every, nullptr);
}

BlockedCallInterrupts::~BlockedCallInterrupts() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace kiv
