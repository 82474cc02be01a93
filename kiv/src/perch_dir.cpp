/*
 * Opens a perch through a descriptor of the store's kivery directory and keeps both open, taking
 * the perch's device and inode once at open time. in_place compares that identity with whatever
 * kivery/<id> names now, without following a link, so a perch removed or made anew under the same
 * id is noticed. Subdirectories are opened and made through the perch's own descriptor, and their
 * failures are rethrown with the perch id in front. names_same_directory makes the same identity
 * check for any path and descriptor.
 */
#include "perch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "failure.h"
#include "posix_io.h"

namespace kiv {

PerchDir::PerchDir(std::string id, std::filesystem::path path, UniqueFd kivery, UniqueFd dir)
    : id_(std::move(id)), path_(std::move(path)), kivery_(std::move(kivery)), dir_(std::move(dir)) {
  struct stat info {};
  // The identity comes from the open descriptor, not the path, so a later rename of kivery/<id>
  // cannot change what this object compares against.
  if (::fstat(dir_.get(), &info) != 0) fail_with_errno("cannot inspect " + path_.string(), errno);
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

std::optional<PerchDir> PerchDir::open(const Store& store, std::string_view id) {
  // The store itself may be a link the user made; its perches may not.
  UniqueFd kivery(::open(store.kivery().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!kivery) {
    // A missing kivery means no perch has been made yet, which is a plain nullopt and not an
    // error.
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno("cannot open " + store.kivery().string(), errno);
  }
  const std::string name(id);
  auto dir = open_directory(kivery.get(), name);
  if (!dir) return std::nullopt;
  return PerchDir(name, store.perch_dir(id), std::move(kivery), std::move(*dir));
}

bool PerchDir::is_ready() const { return entry_exists(dir_.get(), perch_entry::kReady); }

bool PerchDir::in_place() const {
  struct stat info {};
  // A symbolic link now at kivery/<id> has an inode of its own and fails the comparison; a missing
  // entry fails fstatat.
  return ::fstatat(kivery_.get(), id_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device_ &&
         info.st_ino == inode_;
}

std::optional<UniqueFd> PerchDir::subdir(const std::string& name) const {
  try {
    return open_directory(dir_.get(), name);
  } catch (const Failure& problem) {
    throw Failure("perch '" + id_ + "': " + problem.what());
  }
}

UniqueFd PerchDir::make_subdir(const std::string& name) const {
  if (auto existing = subdir(name)) return std::move(*existing);
  try {
    make_private_dir(dir_.get(), name);
  } catch (const Failure& problem) {
    throw Failure("perch '" + id_ + "': " + problem.what());
  }
  // Opening again after making covers a directory that another process made first; if it vanishes
  // in between, ENOENT is reported.
  if (auto made = subdir(name)) return std::move(*made);
  fail_with_errno("perch '" + id_ + "': cannot open " + name, ENOENT);
}

bool names_same_directory(const std::filesystem::path& path, int fd) {
  struct stat named {}, held {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

}  // namespace kiv
