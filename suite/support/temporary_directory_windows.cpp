// The Windows half of a temporary directory: a fresh name tried until one is
// free, and a tree removed as Windows lets one be removed.
#include "temporary_directory.h"

#include "utf8_path.h"

#include <windows.h>

#include <new>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace native_kiv::support {

std::string random_name_part() {
  constexpr std::string_view kCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kCharacters.size() - 1);
  std::string part;
  for (int i = 0; i < 6; ++i) part += kCharacters[pick(random)];
  return part;
}

namespace {

std::system_error last_error(const char* what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void clear_read_only(const std::filesystem::path& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
}

// Clears the read-only bit of `tree` and of everything in it, without
// following links out of it.
void clear_read_only_tree(const std::filesystem::path& tree) noexcept {
  clear_read_only(tree);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(tree, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    clear_read_only(walk->path());
  }
}

bool gone(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
}

// Removes what `directory` holds in one pass, children before their
// directory, each entry tried once: the pass ends whatever a tool still
// running there holds open or changes meanwhile. (The standard library's
// remove_all was seen to spin without end under Wine on a home whose
// released poller still held files in it.) Links and junctions are removed
// as themselves, never followed.
void remove_contents_once(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    entries.push_back(entry->path());
  }
  for (const std::filesystem::path& entry : entries) {
    const DWORD attributes = ::GetFileAttributesW(entry.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::DeleteFileW(entry.c_str());
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) remove_contents_once(entry);
    ::RemoveDirectoryW(entry.c_str());
  }
}

// True when `tree` is gone after one pass.
bool remove_tree_once(const std::filesystem::path& tree) {
  remove_contents_once(tree);
  ::RemoveDirectoryW(tree.c_str());
  return gone(tree);
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
    std::filesystem::path candidate = directory / utf8_path(std::string(prefix) + random_name_part());
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = std::move(candidate);
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw last_error("CreateDirectoryW");
  }
  throw std::system_error(ERROR_ALREADY_EXISTS, std::system_category(), "CreateDirectoryW");
}

bool remove_tree(const std::filesystem::path& path) noexcept {
  try {
    if (remove_tree_once(path)) return true;
    // Windows deletes no read-only file (a tool may well make one), where
    // POSIX asks only for a writable directory.
    clear_read_only_tree(path);
    return remove_tree_once(path);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace native_kiv::support
