/*
 * Writes the line to the process's standard error handle with a single WriteFile call.
 */
#include "standard_error.h"

#include <windows.h>

namespace native_kiv::support {

void write_to_standard_error(std::string_view line) noexcept {
  // The count written is never looked at, so a short write goes unnoticed.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace native_kiv::support
