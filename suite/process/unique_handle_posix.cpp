/*
 * Closes a held POSIX descriptor on reset; any negative value means none held.
 */
#include "unique_handle.h"

#include <unistd.h>

namespace native_kiv::process {

void UniqueHandle::reset(NativeHandle handle) noexcept {
  if (handle_ >= 0) ::close(handle_);
  handle_ = handle;
}

}  // namespace native_kiv::process
