/*
 * Closes a held Windows handle on reset, skipping null and INVALID_HANDLE_VALUE alike.
 */
#include "unique_handle.h"

#include <windows.h>

namespace native_kiv::process {

void UniqueHandle::reset(NativeHandle handle) noexcept {
  if (valid()) CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace native_kiv::process
