// The POSIX half of a temporary directory: made by mkdtemp, removed by a
// physical walk of the tree.
#include "temporary_directory.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace native_kiv::support {

namespace {

// Removes one entry of the walk; a failure is left for the final look, so the
// walk goes on and removes what it can.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  (void)std::remove(path);
  return 0;
}

// Open directories the walk may hold at once; deeper trees are still walked.
constexpr int kWalkDescriptors = 16;

}  // namespace

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

// Not std::filesystem::remove_all: libc++ before 18 opens every entry with
// O_NOFOLLOW to tell a directory from a link, and gives up on a link where
// the system refuses it with EMLINK rather than ELOOP (FreeBSD), leaving the
// home behind whenever a tool made a symbolic link in it. nftw's physical
// walk looks at each entry with lstat, unlinks links and never follows one.
bool remove_tree(const std::filesystem::path& path) noexcept {
  (void)::nftw(path.c_str(), remove_entry, kWalkDescriptors, FTW_DEPTH | FTW_PHYS);
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
}

}  // namespace native_kiv::support
