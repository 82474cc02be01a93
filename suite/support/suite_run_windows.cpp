// The Windows half of a suite run: interrupts taken from the console (Ctrl-C,
// Ctrl-Break, closing it).
#include "suite_run.h"

#include <windows.h>

#include <mutex>

namespace native_kiv::support {

namespace {

// The console calls its handler with the event alone, so the handler finds
// the program's InterruptHandler here. An interrupt being handled keeps the
// mutex to the end of the program, so an InterruptHandler cannot go while
// its clean-up runs.
std::mutex handler_mutex;
InterruptHandler* the_handler = nullptr;

const char* event_name(DWORD event) noexcept {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the closing of its console";
    default:
      return nullptr;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  const char* cause = event_name(event);
  if (cause == nullptr) return FALSE;
  handler_mutex.lock();
  if (the_handler == nullptr) {
    handler_mutex.unlock();
    return FALSE;
  }
  the_handler->clear_up(cause);
  // What a console program that Ctrl-C ends reports. Ended at once, like
  // _exit on POSIX: the cases' threads must not run on into exit handlers.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

InterruptHandler::InterruptHandler(process::ChildRegistry& children, RunHomes& homes, RunningCases& cases,
                                   ProgramOutput& output)
    : children_(children), homes_(homes), cases_(cases), output_(output) {
  {
    std::lock_guard lock(handler_mutex);
    the_handler = this;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

LateInterrupts::~LateInterrupts() = default;

InterruptHandler::~InterruptHandler() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  // Blocks for good while an interrupt is being handled: the program ends there.
  std::lock_guard lock(handler_mutex);
  the_handler = nullptr;
}

void stop_for_a_debugger() noexcept { ::DebugBreak(); }

}  // namespace native_kiv::support
