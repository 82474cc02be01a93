// The Windows half of the observed suite: console events at its console.

#include "observed_suite.h"

#include <windows.h>

#include <string_view>

namespace native_kiv::selftest {

namespace {

// What a console program ends with when Ctrl-C or Ctrl-Break ends it.
constexpr DWORD kControlExitCode = 0xC000013A;

BOOL WINAPI deaf_to_interrupts(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

// A console event goes to every process attached to the console it is
// generated at, so we join the suite's for the moment it takes, and go back
// to the console we had, if any. We stay deaf to Ctrl-C from then on: the
// event reaches us too, on a thread of its own at a moment of its own.
bool ObservedSuite::interrupt(Interruption how) {
  if (how == Interruption::hang_up) return false;
  DWORD listed = 0;
  const bool had_console = ::GetConsoleProcessList(&listed, 1) != 0;
  ::FreeConsole();
  bool generated = false;
  if (::AttachConsole(static_cast<DWORD>(child_.pid()))) {
    ::SetConsoleCtrlHandler(deaf_to_interrupts, TRUE);
    generated = ::GenerateConsoleCtrlEvent(how == Interruption::user ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0) != 0;
    ::FreeConsole();
  }
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  return generated;
}

std::string_view name_of(Interruption how) {
  switch (how) {
    case Interruption::user:
      return "Ctrl-C";
    case Interruption::cancellation:
      return "Ctrl-Break";
    case Interruption::hang_up:
      return "the closing of its console";
  }
  return {};
}

bool ended_by(const process::ExitStatus& status, Interruption) {
  return status.code == static_cast<int>(kControlExitCode);
}

bool killed_outright(const process::ExitStatus& status) { return status.code == 1; }

}  // namespace native_kiv::selftest
