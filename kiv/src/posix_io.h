#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace kiv {

// Thin, errno-aware wrappers over the POSIX calls the store is built on.
// std::filesystem is used where its cost and error model fit; these cover what
// it cannot express: O_EXCL creation, fsync, rename without replacing, work
// relative to an open directory, and directory listings cheap enough for
// inboxes of 100,000 entries.
//
// Functions taking `dir_fd` and a name work relative to that open directory
// and never follow a symbolic link in the name's last component; AT_FDCWD
// with a path works on the path.

// Writes every byte of every part, in order, resuming after partial writes
// and waiting while a non-blocking descriptor is full. Returns 0 or the errno
// value of the failed write.
int write_parts(int fd, std::initializer_list<std::string_view> parts);

// Names in a directory, without "." and "..", in no particular order;
// nullopt when the directory does not exist.
std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
// The same for an open directory.
std::vector<std::string> list_directory(const UniqueFd& dir);

// Creates a directory private to the user (0700). Returns false when it exists
// already; throws a Failure on any other error.
bool make_private_dir(const std::filesystem::path& dir);
bool make_private_dir(int dir_fd, const std::string& name);

// Opens the directory `name`; nullopt when there is none. Throws a Failure
// when it is something else, a symbolic link included.
std::optional<UniqueFd> open_directory(int dir_fd, const std::string& name);

bool path_exists(const std::filesystem::path& path);
bool entry_exists(int dir_fd, const std::string& name);

// The whole of a small regular file; nullopt when it does not exist. Throws a
// Failure when it is larger than max_bytes, is not a regular file (a FIFO is
// never waited on) or cannot be read. `follow` allows the path to end in a
// symbolic link.
enum class Links { follow, refuse };
std::optional<std::string> read_small_file(int dir_fd, const std::filesystem::path& name, std::size_t max_bytes,
                                           Links links = Links::refuse);

// rename(2) between open directories that fails with EEXIST instead of
// replacing the target. Returns 0 or an errno value.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A file created exclusively (O_EXCL, 0600) in an open directory that is
// unlinked when the object dies, unless it was moved into place with
// commit_as().
class TempFile {
 public:
  TempFile(int dir_fd, std::string name);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const noexcept { return fd_.get(); }
  const std::string& name() const noexcept { return name_; }
  // Flushes the contents to stable storage and closes the file.
  void sync_and_close();
  // `refuse` makes two writers unable ever to overwrite each other.
  enum class OnExisting { refuse, replace };
  // Renames the file to `target` in `target_dir`; returns the errno value of
  // a failed rename (EEXIST when refusing to replace), after which the file
  // is still owned.
  int commit_as(int target_dir, const std::string& target, OnExisting existing);

 private:
  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Flushes changes to an open directory's entries to stable storage.
void sync_directory(const UniqueFd& dir, const std::string& what);

}  // namespace kiv
