// Other processes' environments on Windows: each is a block of UTF-16 text
// in the process's own memory, found through its process environment block.

#include "marked_processes.h"

#include "process/unique_handle.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <array>
#include <cstring>
#include <string>

namespace native_kiv::selftest {

namespace {

// Where a 64-bit process's parameters keep its environment and the
// environment's size in bytes; winternl.h leaves both fields out. The layout
// has been the same since Windows Vista, and Wine keeps it.
constexpr std::size_t kEnvironmentOffset = 0x80;
constexpr std::size_t kEnvironmentSizeOffset = 0x3f0;
// Far beyond any environment a process of the run has.
constexpr SIZE_T kLargestEnvironment = 1 << 24;

// The environment block of `process`; empty when it cannot be read (a
// process of another user, one that is ending).
std::wstring environment_of(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return {};
  PEB peb{};
  if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr)) return {};
  std::array<unsigned char, kEnvironmentSizeOffset + sizeof(SIZE_T)> parameters{};
  if (!::ReadProcessMemory(process, peb.ProcessParameters, parameters.data(), parameters.size(), nullptr)) return {};
  void* address = nullptr;
  SIZE_T size = 0;
  std::memcpy(&address, parameters.data() + kEnvironmentOffset, sizeof address);
  std::memcpy(&size, parameters.data() + kEnvironmentSizeOffset, sizeof size);
  if (address == nullptr || size == 0 || size > kLargestEnvironment) return {};
  std::wstring block(size / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process, address, block.data(), block.size() * sizeof(wchar_t), nullptr)) return {};
  return block;
}

bool holds_entry(const std::wstring& block, const std::wstring& entry) {
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const std::size_t end = block.find(L'\0', at);
    if (block.compare(at, end - at, entry) == 0) return true;
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool marked_processes_can_be_found() { return true; }

std::vector<MarkedProcess> processes_with_environment_entry(std::string_view entry) {
  // The marks are ASCII.
  const std::wstring wide_entry(entry.begin(), entry.end());
  std::vector<MarkedProcess> found;
  const process::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W listed{};
  listed.dwSize = sizeof listed;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &listed); more; more = ::Process32NextW(snapshot.get(), &listed)) {
    const process::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, listed.th32ProcessID));
    if (!process) continue;
    // A process that has ended but is still held open by someone is gone.
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
    if (holds_entry(environment_of(process.get()), wide_entry)) {
      // Program names are ASCII here; anything else shows as '?'.
      std::string program;
      for (const wchar_t* c = listed.szExeFile; *c != L'\0'; ++c) {
        program.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
      }
      found.push_back({static_cast<process::ProcessId>(listed.th32ProcessID), std::move(program)});
    }
  }
  return found;
}

void kill_process(process::ProcessId pid) noexcept {
  const process::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process) ::TerminateProcess(process.get(), 1);
}

}  // namespace native_kiv::selftest
