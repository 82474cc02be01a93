#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>

#include "diagnostics.h"
#include "os_process.h"
#include "wide_text.h"

namespace kiv {
namespace {

// What a poller shares with the console's control handlers, which the
// console calls on a thread of their own and without a context: the
// counterpart of the process's signal dispositions on POSIX.
struct StopState {
  // Held by a poller while it hands out a message, and taken for good by a
  // request to stop.
  SRWLOCK gate = SRWLOCK_INIT;
  std::atomic<bool> requested{false};
  // The poller's thread, whose blocked write a request cancels, while a
  // StopRequestWatch lives.
  std::atomic<HANDLE> poller{nullptr};
};

StopState& stop_state() {
  static StopState state;
  return state;
}

// Ctrl-C, Ctrl-Break, the console closing: waits for a hand-out under way to
// finish and keeps the next from starting, then lets the default handler end
// the process. Meanwhile a write that a reader which has stalled keeps
// blocked is cancelled, now and every kInterruptInterval, so that the poller
// can give it up once its grace is over.
BOOL WINAPI on_stop_request(DWORD) {
  StopState& state = stop_state();
  state.requested = true;
  while (!::TryAcquireSRWLockExclusive(&state.gate)) {
    if (const HANDLE poller = state.poller.load()) ::CancelSynchronousIo(poller);
    ::Sleep(static_cast<DWORD>(kInterruptInterval.count()));
  }
  return FALSE;
}

}  // namespace

void prepare_process() {
  // The C library would turn "\n" into "\r\n" and stop reading at a Ctrl-Z;
  // bodies, frames and status lines are bytes as they are.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // A write to a reader that has gone fails with an error (there is no
  // SIGPIPE), which the tool reports as on POSIX.
  ::SetConsoleCtrlHandler(on_stop_request, TRUE);
}

long long current_process_id() { return ::GetCurrentProcessId(); }

// Windows keeps no parent link a process can ask for directly; the snapshot
// of all processes records who created each.
long long parent_process_id() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  long long parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

// Waiting on the process tells whether it ended; its exit code would not (an
// exit code of STILL_ACTIVE looks like a running process). A process we may
// not open exists.
bool process_is_running(long long pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw Failure("cannot obtain random bytes");
  }
  return bits;
}

// The wide environment is the real one; the C library's narrow copy is in
// the system's code page.
std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return utf8_from_wide(value);
    }
    value.resize(length);
  }
}

// Programs started from a POSIX-like shell see HOME; everything else on
// Windows names the home USERPROFILE.
std::span<const char* const> home_variables() {
  static constexpr const char* kNames[] = {"HOME", "USERPROFILE"};
  return kNames;
}

// CancelSynchronousIo needs a handle of the thread with the right to end it.
StopRequestWatch::StopRequestWatch() {
  stop_state().poller = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
}

StopRequestWatch::~StopRequestWatch() {
  if (const HANDLE poller = stop_state().poller.exchange(nullptr)) ::CloseHandle(poller);
}

StopRequestHold::StopRequestHold(const StopRequestWatch&) noexcept { ::AcquireSRWLockExclusive(&stop_state().gate); }

StopRequestHold::~StopRequestHold() { ::ReleaseSRWLockExclusive(&stop_state().gate); }

bool StopRequestHold::stop_requested() const noexcept { return stop_state().requested; }

// Windows has no signal to interrupt a blocked call with; only a request to
// stop cancels one (on_stop_request).
BlockedCallInterrupts::BlockedCallInterrupts(const StopRequestWatch&) noexcept {}

BlockedCallInterrupts::~BlockedCallInterrupts() = default;

}  // namespace kiv
