#pragma once

// Windows only: failures of the system's calls as exceptions, the way the
// POSIX files throw errno.

#include <windows.h>

#include <system_error>

namespace native_kiv::process {

[[noreturn]] inline void throw_error(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] inline void throw_last_error(const char* what) { throw_error(GetLastError(), what); }

}  // namespace native_kiv::process
