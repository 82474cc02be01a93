/*
 * Removes the directory at most once, then forgets its path.
 */
#include "temporary_directory.h"

namespace native_kiv::support {

bool TemporaryDirectory::remove() noexcept {
  if (path_.empty()) return true;
  const bool removed = remove_tree(path_);
  // Cleared even when removal fails, so a later call, or the destructor, returns true without
  // trying again.
  path_.clear();
  return removed;
}

}  // namespace native_kiv::support
