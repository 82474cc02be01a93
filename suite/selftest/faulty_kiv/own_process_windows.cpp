// The Windows half of faulty_kiv's own process. Windows cannot fork, so a
// process left behind is this program started again with arguments no tool
// run has (kLeftoverFlag), which play_leftover recognises. Windows has no
// sessions either: the daemon's way out of reach is asking to break away
// from the job it was started in. A standard stream is two things at once:
// the C library's descriptor, through which the bundled tool reads and
// writes, and the system's standard handle.

#include "faulty_kiv/own_process.h"
#include "process/read_some.h"
#include "process/unique_handle.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace native_kiv::selftest {

namespace {

std::string utf8_of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

// The arguments as the tool's own wmain gets them, made UTF-8: a narrow
// main would get them in the ANSI code page, which loses what it cannot show.
std::vector<std::string> arguments_after_program(int argc, ProgramChar** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8_of(argv[i]));
  return args;
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success the size leaves out the terminating NUL; when the buffer is
    // too small it counts it.
    if (size < value.size()) return utf8_of(std::wstring_view(value.data(), size));
    value.resize(size);
  }
}

process::NativeHandle own_stream(OwnStream stream) {
  return ::GetStdHandle(stream == OwnStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

namespace {

// Under Wine a write to a pipe carries its bytes to Wine's server in one
// message, through a system pipe of 64 KiB; a larger message waits for room,
// and a signal Wine sends the thread meanwhile cuts it short, which Wine
// takes for a broken server and ends the program ("wine client error: partial
// write", seen on a loaded machine). Pieces well below that always fit.
constexpr std::size_t kWritePiece = 32 * 1024;

}  // namespace

void write_all(process::NativeHandle stream, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min(bytes.size(), kWritePiece));
    if (!::WriteFile(stream, bytes.data(), size, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

namespace {

// The system's name of the standard stream the C library counts `number`.
DWORD standard_handle_id(int number) {
  switch (number) {
    case 0:
      return STD_INPUT_HANDLE;
    case 1:
      return STD_OUTPUT_HANDLE;
    default:
      return STD_ERROR_HANDLE;
  }
}

HANDLE non_inherited_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

// The C library's descriptor is the one the bundled tool writes through; the
// system's standard handle is the same stream until a run changes them both.
process::UniqueHandle copy_of_standard_stream(int number) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(number));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return {};
  return process::UniqueHandle(non_inherited_copy(handle));
}

// The C library's descriptor takes a copy of the stream, closing the one it
// had, and the system's standard handle is told, as a program that asks
// GetStdHandle expects.
void make_standard_stream(int number, process::NativeHandle stream) {
  const bool given = stream != nullptr && stream != INVALID_HANDLE_VALUE;
  const HANDLE copy = given ? non_inherited_copy(stream) : nullptr;
  // The descriptor owns the copy from here on.
  const int descriptor = copy != nullptr ? ::_open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_BINARY) : -1;
  if (descriptor < 0) {
    if (copy != nullptr) ::CloseHandle(copy);
    ::_close(number);
    ::SetStdHandle(standard_handle_id(number), nullptr);
    return;
  }
  ::_dup2(descriptor, number);
  ::_close(descriptor);
  ::SetStdHandle(standard_handle_id(number), reinterpret_cast<HANDLE>(::_get_osfhandle(number)));
}

// Windows has no signals to keep from a thread.
void start_without_signals(const std::function<void()>& start) { start(); }

void drain_own_input() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::array<char, 4096> chunk;
  while (process::read_some(input, chunk).size > 0) {
  }
}

namespace {

// How often a released caller is looked for: Windows signals nothing when
// the reader of a pipe goes, so it is asked.
constexpr DWORD kLookMilliseconds = 20;

}  // namespace

void wait_until_released() {
  const HANDLE own_err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (::GetFileType(own_err) != FILE_TYPE_PIPE) stay_for_ever();
  // Writing nothing fails once the reader has gone, and shows it nothing
  // while it is there.
  DWORD written = 0;
  while (::WriteFile(own_err, "", 0, &written, nullptr)) ::Sleep(kLookMilliseconds);
}

namespace {

// Long enough to outlive any suite run that fails to end it, short enough
// that a failed test leaves nothing for long.
constexpr DWORD kLingerMilliseconds = 300'000;
constexpr DWORD kHoldMilliseconds = 300;

// The first argument of a process left behind, then its part: kLingerPart
// alone, or kHoldPart and the handle value of the process to outlive.
constexpr std::string_view kLeftoverFlag = "--faulty-kiv-leftover";
constexpr std::string_view kLingerPart = "linger";
constexpr std::string_view kHoldPart = "hold-output";

std::wstring wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::wstring own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) return path.substr(0, size);
    path.resize(path.size() * 2);
  }
}

// This program's command line for a leftover playing `part` (words that
// need no quotes), the program's path quoted (a path holds no quote).
std::wstring leftover_command_line(std::wstring_view part) {
  return L"\"" + own_program() + L"\" " + wide(kLeftoverFlag) + L" " + std::wstring(part);
}

// Starts a leftover with no handle of ours: false when Windows refused.
bool start_lingering(DWORD flags) {
  std::wstring line = leftover_command_line(wide(kLingerPart));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &started)) {
    return false;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

// An inheritable copy of `handle` (ours), for one child to be given; the
// originals are not inheritable, so that no other child gets them.
process::UniqueHandle inheritable_copy(HANDLE handle, DWORD access, DWORD options) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, access, TRUE, options)) {
    return {};
  }
  return process::UniqueHandle(copy);
}

// Starts a leftover that holds our standard output and standard error and
// outlives us by a moment: it waits on a handle of our process, which it
// inherits with the two streams and nothing else.
void start_holding_output() {
  const process::UniqueHandle us = inheritable_copy(::GetCurrentProcess(), SYNCHRONIZE, 0);
  const process::UniqueHandle out = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE), 0, DUPLICATE_SAME_ACCESS);
  const process::UniqueHandle err = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE), 0, DUPLICATE_SAME_ACCESS);
  if (!us || !out || !err) return;

  std::array<HANDLE, 3> inherited{us.get(), out.get(), err.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  const auto storage = std::make_unique<unsigned char[]>(size);
  const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(), sizeof inherited,
                                  nullptr, nullptr)) {
    const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(us.get()));
    std::wstring line = leftover_command_line(wide(kHoldPart) + L" " + value);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &startup.StartupInfo, &started)) {
      ::CloseHandle(started.hThread);
      ::CloseHandle(started.hProcess);
    }
  }
  ::DeleteProcThreadAttributeList(attributes);
}

}  // namespace

void leave_behind(Leftovers kind) {
  switch (kind) {
    case Leftovers::none:
      return;
    case Leftovers::holding_output:
      start_holding_output();
      return;
    case Leftovers::detached:
      // One in our job, and a daemon that leaves it where the job lets it.
      // The suite's jobs do not, and Windows then refuses the start: it is
      // started again in our job, where the suite must still end it.
      start_lingering(DETACHED_PROCESS);
      if (!start_lingering(DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB)) {
        start_lingering(DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
      }
      return;
  }
}

std::optional<int> play_leftover(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != kLeftoverFlag) return std::nullopt;
  if (args[1] == kLingerPart) {
    ::Sleep(kLingerMilliseconds);
  } else if (args[1] == kHoldPart && args.size() == 3) {
    // Past the end of the process that started us however long its run
    // takes, then a moment more.
    const auto parent = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(args[2])));
    ::WaitForSingleObject(parent, kLingerMilliseconds);
    ::Sleep(kHoldMilliseconds);
  }
  return 0;
}

void stay_for_ever() {
  for (;;) ::Sleep(INFINITE);
}

void end_as_killed() {
  // The exit code Windows hands back as -1. TerminateProcess does not return
  // for the calling process.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(-1));
  stay_for_ever();
}

}  // namespace native_kiv::selftest
