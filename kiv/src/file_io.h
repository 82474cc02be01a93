#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "diagnostics.h"
#include "unique_fd.h"

namespace kiv {

// The file-system calls the store is built on, the same on every system;
// file_io_posix.cpp and file_io_windows.cpp implement them, file_io.cpp what
// is built from them alike on both. std::filesystem is
// used where its cost and error model fit; these cover what it cannot
// express: exclusive creation, flushing, rename without replacing, work
// relative to an open directory, locks that die with their process, and
// directory listings cheap enough for inboxes of 100,000 entries.
//
// Descriptors are the C library's on both systems (on Windows each wraps a
// HANDLE). Functions taking `dir_fd` and a name work relative to that open
// directory and never follow a symbolic link (on Windows: a reparse point) in
// the name's last component; kByPath instead of a directory takes the name as
// a path. Errors are reported as errno values on both systems.

inline constexpr int kByPath = -100;
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Paths are UTF-8 in this program; std::filesystem::path made from a
// std::string would take it in the system's narrow encoding, which on Windows
// is not UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Writes every byte of every part, in order, resuming after partial writes
// and waiting while a non-blocking descriptor is full. A write that is
// interrupted (by a signal; on Windows, cancelled) goes on unless
// `give_up`, asked then, says to give it up. Returns 0, the errno value of
// the failed write, or ECANCELED when given up.
int write_parts(int fd, std::initializer_list<std::string_view> parts, const std::function<bool()>& give_up = {});

// Reads at most `room` bytes, waiting until there is at least one or the end
// of input (0 bytes).
struct ReadResult {
  std::size_t bytes = 0;
  int error = 0;
};
ReadResult read_some(int fd, char* into, std::size_t room);

// Names in a directory, without "." and "..", in no particular order;
// nullopt when the directory does not exist.
std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
// The same for an open directory.
std::vector<std::string> list_directory(const UniqueFd& dir);

// A file or directory that could not be made for lack of room: the file
// system has no free inode or no free space left, or the user's quota is
// used up. Its text says which.
class NoRoomLeft : public Failure {
 public:
  using Failure::Failure;
};

// Creates a directory private to the user (0700). Returns false when it exists
// already; throws NoRoomLeft when there is no room for it, a Failure on any
// other error.
bool make_private_dir(const std::filesystem::path& dir);
bool make_private_dir(int dir_fd, const std::string& name);

// Opens the directory `name`; nullopt when there is none. Throws a Failure
// when it is something else, a symbolic link included.
std::optional<UniqueFd> open_directory(int dir_fd, const std::string& name);
// Opens the directory at `path`, following links (the store itself may be a
// link the user made); nullopt when there is none.
std::optional<UniqueFd> open_directory_following(const std::filesystem::path& path);

bool path_exists(const std::filesystem::path& path);
bool entry_exists(int dir_fd, const std::string& name);

// Which file an entry is: equal for two names of one file, never for two
// files that exist at the same time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(int fd);
// nullopt when there is no such entry.
std::optional<FileIdentity> identity_of_entry(int dir_fd, const std::string& name);
// The same from one look, with why there is none: ENOENT when there is no
// such entry, another errno value when it could not be looked at.
struct EntryIdentity {
  std::optional<FileIdentity> identity;
  int error = 0;
};
EntryIdentity look_up_identity(int dir_fd, const std::string& name);

struct EntryInfo {
  bool is_directory = false;
  std::chrono::system_clock::time_point modified;
};
// nullopt when there is no such entry.
std::optional<EntryInfo> entry_info(int dir_fd, const std::string& name);

// Delete an entry; false when it could not be deleted (gone already, a
// directory that is not empty, ...).
bool remove_file(int dir_fd, const std::string& name);
bool remove_empty_directory(int dir_fd, const std::string& name);
// Deletes a tree, never following a symbolic link; the error of the first
// entry that could not be deleted. An entry that vanishes meanwhile (deleted
// or renamed by someone else) counts as deleted.
std::error_code remove_tree(const std::filesystem::path& dir);

// Creates an empty file, or leaves an existing one as it is. Returns 0 or an
// errno value.
int create_empty_file(int dir_fd, const std::string& name);

// Opens a regular file for reading; nullopt when it does not exist. Throws a
// Failure when it is not a regular file (a FIFO is never waited on) or cannot
// be opened. `follow` allows the path to end in a symbolic link.
enum class Links { follow, refuse };
std::optional<UniqueFd> open_regular_file(int dir_fd, const std::string& name, Links links);

// The whole of a small regular file, opened as open_regular_file does;
// nullopt when it does not exist. Throws a Failure as that does, and when the
// file is larger than max_bytes or cannot be read.
std::optional<std::string> read_small_file(int dir_fd, const std::string& name, std::size_t max_bytes,
                                           Links links = Links::refuse);

// Opens any kind of entry for reading without waiting (a FIFO is not waited
// on for a writer) and without following a symbolic link; fd is empty and
// error says why when it cannot be opened. A concurrent rename or delete of
// the entry succeeds while it is open.
struct OpenResult {
  UniqueFd fd;
  int error = 0;
};
OpenResult open_for_reading(int dir_fd, const std::string& name);

// The size of an open regular file; nullopt when it is another kind of file.
std::optional<std::uint64_t> regular_file_size(int fd);

// rename(2) between open directories: the first replaces a file at the
// target, the second fails with EEXIST instead. Return 0 or an errno value.
int rename_entry(int from_dir, const std::string& from, int to_dir, const std::string& to);
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);
// rename_no_replace for a directory. Without renameat2 it is a plain
// rename(2), which replaces no file and no directory with entries, only an
// empty directory.
int rename_directory_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A file created exclusively (O_EXCL, 0600) in an open directory that is
// deleted when the object dies, unless it was moved into place with
// commit_as(). Creating it throws NoRoomLeft when there is no room for it.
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
  // The same on every platform: the renames differ, not what commits.
  int commit_as(int target_dir, const std::string& target, OnExisting existing) {
    const int error = existing == OnExisting::refuse ? rename_no_replace(dir_fd_, name_, target_dir, target)
                                                     : rename_entry(dir_fd_, name_, target_dir, target);
    committed_ = error == 0;
    return error;
  }

 private:
  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Flushes changes to an open directory's entries to stable storage.
void sync_directory(const UniqueFd& dir, const std::string& what);

// An exclusive lock on an open directory, shared by no other process, held
// while the object lives and dropped by the system when its process ends,
// however it ends. An open regular file is locked the same way.
class DirectoryLock {
 public:
  // Waits for the lock.
  DirectoryLock(const UniqueFd& dir, const std::string& what);
  // nullopt when another process holds it.
  static std::optional<DirectoryLock> try_lock(const UniqueFd& dir);

  DirectoryLock(DirectoryLock&&) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) noexcept;
  ~DirectoryLock();

 private:
  struct Held;
  explicit DirectoryLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// A lock on an open directory that any number of processes may hold shared,
// or one alone exclusive; dropped by the system when its process ends,
// however it ends. It is not DirectoryLock's: the two never meet.
class ReadersWriterLock {
 public:
  enum class Mode { shared, exclusive };
  // Waits for the lock.
  ReadersWriterLock(int dir_fd, Mode mode, const std::string& what);
  // nullopt when others hold it in a way that keeps `mode` from them.
  static std::optional<ReadersWriterLock> try_lock(int dir_fd, Mode mode);

  ReadersWriterLock(ReadersWriterLock&&) noexcept;
  ReadersWriterLock& operator=(ReadersWriterLock&&) noexcept;
  ~ReadersWriterLock();

 private:
  struct Held;
  explicit ReadersWriterLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace kiv
