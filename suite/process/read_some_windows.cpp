#include "read_some.h"

#include <windows.h>

namespace native_kiv::process {

ReadStep read_some(NativeHandle stream, std::span<char> buffer) {
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(stream, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writers have all closed it reads as broken: its end.
      if (error == ERROR_BROKEN_PIPE) return {};
      return {0, std::error_code(static_cast<int>(error), std::system_category())};
    }
    if (n > 0) return {n, {}};
    // Nothing read without an error is a writer's empty write, not the end,
    // on a pipe; on a file it is the end.
    if (GetFileType(stream) != FILE_TYPE_PIPE) return {};
  }
}

}  // namespace native_kiv::process
