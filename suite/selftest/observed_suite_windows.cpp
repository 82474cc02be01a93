// The Windows half of the observed suite: a process with a console of its
// own (the suite's children have none: the process layer detaches them), in
// a job of ours, so that whatever a failed test leaves ends with the test.

#include "observed_suite.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace native_kiv::selftest {

namespace {

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size);
  return converted;
}

// `argument` as CommandLineToArgvW reads it back: quoted when it holds a
// space, a tab or a quote, or is empty; a quote and the backslashes before
// it (or before the closing quote) escaped.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Windows compares environment names without regard to case.
struct NameOrder {
  bool operator()(const std::wstring& left, const std::wstring& right) const {
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// Our environment with `edits` applied, as the block CreateProcessW takes.
std::wstring environment_with(const std::vector<process::EnvEdit>& edits) {
  std::map<std::wstring, std::wstring, NameOrder> variables;
  const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> ours(::GetEnvironmentStringsW(),
                                                                            &::FreeEnvironmentStringsW);
  for (const wchar_t* entry = ours.get(); entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Names of the drives' current directories ("=C:") start with '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const process::EnvEdit& edit : edits) {
    if (edit.value) {
      variables[wide(edit.name)] = wide(*edit.value);
    } else {
      variables.erase(wide(edit.name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

process::UniqueHandle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    throw_last_error("DuplicateHandle");
  }
  return process::UniqueHandle(copy);
}

// A job that ends its processes when its last handle goes.
process::UniqueHandle make_job() {
  process::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last_error("SetInformationJobObject");
  }
  return job;
}

// What a console program ends with when Ctrl-C or Ctrl-Break ends it.
constexpr DWORD kControlExitCode = 0xC000013A;
// What we end a process with when we kill it outright: what the process
// layer, and Windows's own tools, end one with.
constexpr UINT kKilledExitCode = 1;

BOOL WINAPI deaf_to_interrupts(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

ObservedSuite::ObservedSuite(const process::SpawnRequest& request) : job_(make_job()) {
  process::Pipe in = process::make_pipe();
  process::Pipe out = process::make_pipe();
  process::Pipe err = process::make_pipe();
  const process::UniqueHandle child_in = inheritable_copy(in.read.get());
  const process::UniqueHandle child_out = inheritable_copy(out.write.get());
  const process::UniqueHandle child_err = inheritable_copy(err.write.get());
  in.read.reset();
  out.write.reset();
  err.write.reset();

  std::array<HANDLE, 3> inherited{child_in.get(), child_out.get(), child_err.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  const auto storage = std::make_unique<unsigned char[]>(size);
  const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) throw_last_error("InitializeProcThreadAttributeList");
  const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      owned_attributes(attributes, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof inherited, nullptr, nullptr)) {
    throw_last_error("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attributes;

  const std::wstring program = std::filesystem::path(wide(request.program)).make_preferred().wstring();
  std::wstring line = quoted(program);
  for (const std::string& argument : request.args) line += L" " + quoted(wide(argument));
  std::wstring environment = environment_with(request.env_edits);
  // Suspended until it is in the job, so that nothing it starts escapes it.
  const DWORD flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(), nullptr,
                        &startup.StartupInfo, &started)) {
    throw_last_error("CreateProcessW");
  }
  process_.reset(started.hProcess);
  const process::UniqueHandle thread(started.hThread);
  pid_ = static_cast<process::ProcessId>(started.dwProcessId);
  if (!::AssignProcessToJobObject(job_.get(), process_.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    ::TerminateProcess(process_.get(), kKilledExitCode);
    throw_last_error("AssignProcessToJobObject");
  }
  stdout_ = std::move(out.read);
  stderr_ = std::move(err.read);
}

// Closing the job ends whatever is left in it.
ObservedSuite::~ObservedSuite() { ::TerminateJobObject(job_.get(), kKilledExitCode); }

process::UniqueHandle& ObservedSuite::stdout_pipe() noexcept { return stdout_; }
process::UniqueHandle& ObservedSuite::stderr_pipe() noexcept { return stderr_; }

process::ExitStatus ObservedSuite::wait() {
  if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) throw_last_error("WaitForSingleObject");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) throw_last_error("GetExitCodeProcess");
  return {static_cast<int>(code), 0};
}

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
  if (::AttachConsole(static_cast<DWORD>(pid_))) {
    ::SetConsoleCtrlHandler(deaf_to_interrupts, TRUE);
    generated = ::GenerateConsoleCtrlEvent(how == Interruption::user ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0) != 0;
    ::FreeConsole();
  }
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  return generated;
}

void ObservedSuite::kill_outright() {
  if (!::TerminateProcess(process_.get(), kKilledExitCode)) throw_last_error("TerminateProcess");
}

std::string_view name_of(Interruption how) {
  switch (how) {
    case Interruption::user: return "Ctrl-C";
    case Interruption::cancellation: return "Ctrl-Break";
    case Interruption::hang_up: return "the closing of its console";
  }
  return {};
}

bool ended_by(const process::ExitStatus& status, Interruption) {
  return status.code == static_cast<int>(kControlExitCode);
}

bool killed_outright(const process::ExitStatus& status) { return status.code == static_cast<int>(kKilledExitCode); }

}  // namespace native_kiv::selftest
