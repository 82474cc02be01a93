/*
 * Makes a uniquely named directory under the temporary directory with mkdtemp and removes it
 * recursively on destruction, ignoring any removal error.
 */
#include "scratch_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace native_kiv::selftest {

ScratchDirectory::ScratchDirectory() {
  // mkdtemp rewrites the six X characters in place, so the string must be writable and afterwards
  // holds the path it made.
  std::string pattern = (std::filesystem::temp_directory_path() / "native_kiv_selftest.XXXXXX").string();
  // mkdtemp makes the directory readable by us alone.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace native_kiv::selftest
