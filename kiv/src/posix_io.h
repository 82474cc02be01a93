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
// it cannot express: O_EXCL creation, fsync, rename without replacing, and
// directory listings cheap enough for inboxes of 100,000 entries.

// Writes every byte of every part, in order, resuming after partial writes.
// Returns 0 or the errno value of the failed write.
int write_parts(int fd, std::initializer_list<std::string_view> parts);

// Names in a directory, without "." and "..", in no particular order;
// nullopt when the directory does not exist.
std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

// Creates a directory private to the user (0700). Returns false when it exists
// already; throws a Failure on any other error.
bool make_private_dir(const std::filesystem::path& dir);

bool path_exists(const std::filesystem::path& path);

// The whole of a small file; nullopt when it does not exist. Throws a Failure
// when it is larger than max_bytes or cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// A file created exclusively (O_EXCL, 0600) that is unlinked when the object
// dies, unless it was moved into place with commit_as().
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Flushes the contents to stable storage and closes the file.
  void sync_and_close();
  // `refuse` makes two writers unable ever to overwrite each other.
  enum class OnExisting { refuse, replace };
  // Renames the file to `target`; returns the errno value of a failed rename
  // (EEXIST when refusing to replace), after which the file is still owned.
  int commit_as(const std::filesystem::path& target, OnExisting existing);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Flushes a directory entry change (a rename into `dir`) to stable storage.
void sync_directory(const std::filesystem::path& dir);

}  // namespace kiv
