// The Windows half of sandbox homes: making a private directory, removing a
// tree as Windows lets one be removed, and the run lock (a file open without
// sharing) with the sweep of dead runs' homes.
#include "sandbox_home.h"

#include "utf8_path.h"

#include <windows.h>

#include <new>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace native_kiv::support {

namespace {

// Windows has no call that picks a fresh name (mkdtemp), so names are tried.
constexpr int kNameAttempts = 100;

// Six random letters and digits, as mkdtemp puts in place of its XXXXXX.
std::string random_name_part() {
  constexpr std::string_view kCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kCharacters.size() - 1);
  std::string part;
  for (int i = 0; i < 6; ++i) part += kCharacters[pick(random)];
  return part;
}

std::system_error last_error(const char* what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A directory itself, not a link or junction that leads to one elsewhere.
bool is_plain_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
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

// Removes the homes named after the lock at `lock` (whose lock we hold):
// true when none is left.
bool remove_homes_of(const std::filesystem::path& lock) {
  bool all_removed = true;
  for (const std::filesystem::path& home : run_naming::homes_named_after(lock)) {
    // Only real directories: never through a planted link or junction.
    if (is_plain_directory(home) && !remove_tree(home)) all_removed = false;
  }
  return all_removed;
}

// Marks the open file `file` to be deleted when its last handle closes.
void delete_on_close(HANDLE file) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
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

RunLock::RunLock(const std::filesystem::path& directory) noexcept {
  try {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::filesystem::path candidate =
          directory / utf8_path(std::string(run_naming::kPrefix) + random_name_part() +
                                std::string(run_naming::kLockSuffix));
      // Made and held in one step, shared with nobody: while we hold it no
      // sweep can open it. DELETE access lets us remove its name while holding
      // it; the handle is not inherited.
      process::UniqueHandle file(::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.valid()) {
        path_ = candidate;
        file_ = std::move(file);
        return;
      }
      if (::GetLastError() != ERROR_FILE_EXISTS) return;
    }
  } catch (const std::exception&) {
    // No lock: homes are still made, only not named after the run.
  }
}

void RunLock::remove_name() noexcept {
  // Deleted when we close it: until then the name stays, held by us.
  if (held()) delete_on_close(file_.get());
}

void remove_homes_of_dead_runs(const std::filesystem::path& directory) noexcept {
  try {
    for (const std::filesystem::path& lock : run_naming::lock_files_in(directory)) {
      // Opened only when nobody holds it: its run has died. Held by us from
      // here on, so no other run's sweep works on the same homes.
      const process::UniqueHandle file(::CreateFileW(lock.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!file.valid()) continue;
      // A home still left keeps the lock, for the next run to try again.
      if (remove_homes_of(lock)) delete_on_close(file.get());
    }
  } catch (const std::exception&) {
    // Left for the next run: clearing up after others never fails this one.
  }
}

}  // namespace native_kiv::support
