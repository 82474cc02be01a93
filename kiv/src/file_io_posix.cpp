#include "file_io.h"

#include "system_features.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "diagnostics.h"
#include "pause_point.h"

namespace kiv {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in a directory; 0 or the errno value of a failed read.
int read_names_into(DIR* handle, std::vector<std::string>& names) {
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return errno;
}

std::vector<std::string> read_names(DIR* handle, const std::string& what) {
  std::vector<std::string> names;
  if (const int error = read_names_into(handle, names); error != 0) {
    fail_with_errno("cannot read directory " + what, error);
  }
  return names;
}

// Waits until a non-blocking descriptor is ready for `events`; EINTR when a
// signal came first.
int await(int fd, short events) {
  pollfd wanted{fd, events, 0};
  return ::poll(&wanted, 1, -1) < 0 ? errno : 0;
}

int at(int dir_fd) { return dir_fd == kByPath ? AT_FDCWD : dir_fd; }

FileIdentity identity_from(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// What ran out on the file system where `name` was to be made in `dir_fd`.
std::string missing_room(int dir_fd, const std::string& name, int error) {
  const std::string cause = " (" + std::string(std::strerror(error)) + ")";
  if (error == EDQUOT) return "the disk quota is used up" + cause;
  struct statvfs info {};
  const int known = dir_fd == kByPath ? ::statvfs(std::filesystem::path(name).parent_path().c_str(), &info)
                                      : ::fstatvfs(dir_fd, &info);
  // A file system that counts no inodes (f_files 0) never runs out of them.
  if (known == 0 && info.f_files != 0 && info.f_favail == 0) return "no free inodes left on its file system" + cause;
  return "no free space left on its file system" + cause;
}

// A failure to create `name` in `dir_fd`: NoRoomLeft, saying what ran out,
// when that is why.
[[noreturn]] void fail_to_create(int dir_fd, const std::string& name, const std::string& what, int error) {
  if (error == ENOSPC || error == EDQUOT) throw NoRoomLeft(what + ": " + missing_room(dir_fd, name, error));
  fail_with_errno(what, error);
}

// Flushes what was written to `fd` to stable storage. Where the system has
// F_FULLFSYNC, fsync only hands the data to the drive, whose cache a power
// cut loses; F_FULLFSYNC has the drive write it out. Some file systems
// refuse it (a network volume, say): fsync then is the best they offer.
int flush_to_storage(int fd) {
#if HAVE_F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

void close_descriptor(int fd) noexcept { ::close(fd); }

int write_parts(int fd, std::initializer_list<std::string_view> parts, const std::function<bool()>& give_up) {
  const auto given_up = [&give_up] { return give_up && give_up(); };
  std::array<iovec, 8> vectors{};
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == vectors.size()) return EINVAL;
    vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    const ssize_t written = ::writev(fd, vectors.data() + first, static_cast<int>(count - first));
    if (written < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) error = await(fd, POLLOUT);
      if (error == EINTR && given_up()) return ECANCELED;
      if (error != 0 && error != EINTR) return error;
      continue;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
      // A blocking write stops short when a signal interrupts it.
      if (given_up()) return ECANCELED;
    }
  }
  return 0;
}

ReadResult read_some(int fd, char* into, std::size_t room) {
  for (;;) {
    const ssize_t got = ::read(fd, into, room);
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, errno};
    // A non-blocking descriptor has no bytes yet; wait for them.
    if (const int error = await(fd, POLLIN); error != 0 && error != EINTR) return {0, error};
  }
}

std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_with_errno("cannot read directory " + dir.string(), errno);
  }
  return read_names(handle.get(), dir.string());
}

std::vector<std::string> list_directory(const UniqueFd& dir) {
  // fdopendir takes the descriptor it is given, and reads from its offset.
  UniqueFd own(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) fail_with_errno("cannot read a directory", errno);
  if (::lseek(own.get(), 0, SEEK_SET) < 0) fail_with_errno("cannot read a directory", errno);
  DirHandle handle(::fdopendir(own.get()));
  if (!handle) fail_with_errno("cannot read a directory", errno);
  (void)own.release();
  return read_names(handle.get(), "of the store");
}

bool make_private_dir(const std::filesystem::path& dir) { return make_private_dir(kByPath, dir.string()); }

bool make_private_dir(int dir_fd, const std::string& name) {
  if (::mkdirat(at(dir_fd), name.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  fail_to_create(dir_fd, name, "cannot create directory " + name, errno);
}

std::optional<UniqueFd> open_directory(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(at(dir_fd), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT) return std::nullopt;
  // A symbolic link refused by O_NOFOLLOW fails with ELOOP, or on FreeBSD
  // with EMLINK; something else than a directory with ENOTDIR.
  if (errno == ELOOP || errno == EMLINK || errno == ENOTDIR) {
    throw Failure(name + " in the store is not a directory (a symbolic link?)");
  }
  fail_with_errno("cannot open directory " + name, errno);
}

std::optional<UniqueFd> open_directory_following(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT) return std::nullopt;
  fail_with_errno("cannot open " + path.string(), errno);
}

bool path_exists(const std::filesystem::path& path) { return entry_exists(kByPath, path.string()); }

bool entry_exists(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(at(dir_fd), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

FileIdentity identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_with_errno("cannot inspect an open directory", errno);
  return identity_from(info);
}

EntryIdentity look_up_identity(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(at(dir_fd), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {std::nullopt, errno};
  return {identity_from(info), 0};
}

std::optional<EntryInfo> entry_info(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(at(dir_fd), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryInfo{S_ISDIR(info.st_mode), std::chrono::system_clock::from_time_t(info.st_mtime)};
}

bool remove_file(int dir_fd, const std::string& name) { return ::unlinkat(at(dir_fd), name.c_str(), 0) == 0; }

bool remove_empty_directory(int dir_fd, const std::string& name) {
  return ::unlinkat(at(dir_fd), name.c_str(), AT_REMOVEDIR) == 0;
}

namespace {

// One directory on the way down a tree being deleted: which it is, what is
// left of it to delete, and its name in the directory above.
struct TreeLevel {
  FileIdentity identity;
  std::vector<std::string> names;
  std::string name;
};

// 0 or an errno value.
int identity_of_open(int fd, FileIdentity& identity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  identity = identity_from(info);
  return 0;
}

// The names in the open directory `dir`, read through a descriptor of its
// own, which is closed again; 0 or the errno value of a failed read.
int list_open_directory(int dir, std::vector<std::string>& names) {
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DirHandle handle(::fdopendir(own));
  if (!handle) {
    const int error = errno;
    ::close(own);
    return error;
  }
  return read_names_into(handle.get(), names);
}

// Deletes the entry `name` in `dir_fd` unless it is a directory, never
// following a symbolic link; a directory is opened as `sub` instead, for
// what is in it to go first. An entry that has vanished meanwhile (another
// remover got there first, a poller still at work renamed it) is as good as
// deleted. 0 or an errno value.
int unlink_or_open_directory(int dir_fd, const std::string& name, UniqueFd& sub) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int refused = errno;
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return refused;
  sub = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return sub || errno == ENOENT ? 0 : errno;
}

// Deletes everything in the open directory `dir`, children before their
// directory; the first error, or 0. However deep the tree, it holds the
// directory it is in and no more than one other at a time, so that a tree
// deeper than the limit of open files goes as any other. It goes down by
// opening a directory by name without following a link, and back up by
// "..", which must be the directory it came down from: one moved away
// meanwhile leads elsewhere, and what is left above it is for another pass
// from the top.
int remove_entries_of(UniqueFd dir) {
  int first = 0;
  const auto note = [&first](int error) {
    if (first == 0) first = error;
  };
  std::vector<TreeLevel> levels;
  const auto enter = [&](std::string name) {
    TreeLevel level{{}, {}, std::move(name)};
    if (const int error = identity_of_open(dir.get(), level.identity); error != 0) note(error);
    if (const int error = list_open_directory(dir.get(), level.names); error != 0) note(error);
    // Between listing and deleting, others may still rename or delete entries.
    pause_point("tree-entries-listed");
    levels.push_back(std::move(level));
  };
  enter({});
  while (!levels.empty()) {
    TreeLevel& level = levels.back();
    if (!level.names.empty()) {
      std::string name = std::move(level.names.back());
      level.names.pop_back();
      UniqueFd sub;
      if (const int error = unlink_or_open_directory(dir.get(), name, sub); error != 0) note(error);
      if (!sub) continue;
      dir = std::move(sub);
      enter(std::move(name));
      continue;
    }
    // All that was listed of this directory is gone: up, and the directory
    // goes too.
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileIdentity above;
    if (!up || identity_of_open(up.get(), above) != 0 || above != levels.back().identity) return first;
    dir = std::move(up);
    if (::unlinkat(dir.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
  }
  return first;
}

// Deletes the entry `name`, a whole tree if it is a directory, never following
// a symbolic link.
int remove_entry(int dir_fd, const std::string& name) {
  UniqueFd sub;
  if (const int error = unlink_or_open_directory(dir_fd, name, sub); error != 0 || !sub) return error;
  const int error = remove_entries_of(std::move(sub));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return error;
  return error != 0 ? error : errno;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& dir) {
  // A directory found not empty after its entries were deleted got new ones
  // meanwhile (a message committed into a perch being removed, say), or had
  // one of its directories moved while the walk was inside it; another pass
  // takes what is left. Passes are few: nothing adds entries for long to a
  // tree that is out of sight.
  constexpr int kPasses = 3;
  int error = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    error = remove_entry(AT_FDCWD, dir.string());
    if (error != ENOTEMPTY && error != EEXIST) break;
  }
  return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

int create_empty_file(int dir_fd, const std::string& name) {
  const UniqueFd fd(::openat(at(dir_fd), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd ? 0 : errno;
}

std::optional<UniqueFd> open_regular_file(int dir_fd, const std::string& name, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(at(dir_fd), name.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno("cannot open " + name, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_with_errno("cannot inspect " + name, errno);
  if (!S_ISREG(info.st_mode)) throw Failure(name + " is not a regular file");
  return fd;
}

OpenResult open_for_reading(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(at(dir_fd), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int error = fd ? 0 : errno;
  return {std::move(fd), error};
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_with_errno("cannot inspect an open file", errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

int rename_entry(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat(at(from_dir), from.c_str(), at(to_dir), to.c_str()) == 0 ? 0 : errno;
}

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#if HAVE_RENAMEAT2_NOREPLACE
  if (::renameat2(at(from_dir), from.c_str(), at(to_dir), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
#else
  // link(2) refuses an existing target, which gives the same guarantee; the
  // old name goes after. Only files are moved this way, and between the two
  // steps the file has both names: a reader may meet it at either, never at
  // neither.
  if (::linkat(at(from_dir), from.c_str(), at(to_dir), to.c_str(), 0) != 0) return errno;
  pause_point("no-replace-linked");
  ::unlinkat(at(from_dir), from.c_str(), 0);
  return 0;
#endif
}

int rename_directory_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#if HAVE_RENAMEAT2_NOREPLACE
  return rename_no_replace(from_dir, from, to_dir, to);
#else
  // A directory cannot be linked. A perch is empty only for the moment its
  // setup begins, which then fails for want of it.
  return rename_entry(from_dir, from, to_dir, to);
#endif
}

TempFile::TempFile(int dir_fd, std::string name)
    : dir_fd_(dir_fd),
      name_(std::move(name)),
      fd_(::openat(at(dir_fd_), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (!fd_) fail_to_create(dir_fd_, name_, "cannot create " + name_, errno);
}

TempFile::~TempFile() {
  if (!committed_) remove_file(dir_fd_, name_);
}

void TempFile::sync_and_close() {
  if (const int error = flush_to_storage(fd_.get()); error != 0) fail_with_errno("cannot flush " + name_, error);
  fd_.reset();
}

void sync_directory(const UniqueFd& dir, const std::string& what) {
  if (const int error = flush_to_storage(dir.get()); error != 0)
    fail_with_errno("cannot flush directory " + what, error);
}

// flock(2): the lock belongs to the open file description, which the
// directory's descriptor shares with the copy held here; it is released
// explicitly, and by the system with the process.
struct DirectoryLock::Held {
  explicit Held(const UniqueFd& dir) : fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd) ::flock(fd.get(), LOCK_UN);
  }
  UniqueFd fd;
};

DirectoryLock::DirectoryLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

DirectoryLock::DirectoryLock(const UniqueFd& dir, const std::string& what) : held_(std::make_unique<Held>(dir)) {
  if (!held_->fd) fail_with_errno("cannot lock " + what, errno);
  while (::flock(held_->fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail_with_errno("cannot lock " + what, errno);
  }
}

std::optional<DirectoryLock> DirectoryLock::try_lock(const UniqueFd& dir) {
  auto held = std::make_unique<Held>(dir);
  if (!held->fd || ::flock(held->fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return DirectoryLock(std::move(held));
}

DirectoryLock::DirectoryLock(DirectoryLock&&) noexcept = default;
DirectoryLock& DirectoryLock::operator=(DirectoryLock&&) noexcept = default;
DirectoryLock::~DirectoryLock() = default;

// flock(2) as well, shared or exclusive, on a copy of the descriptor that
// shares its open file description.
struct ReadersWriterLock::Held {
  explicit Held(int dir_fd) : fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd) ::flock(fd.get(), LOCK_UN);
  }
  UniqueFd fd;
};

namespace {

int flock_operation(ReadersWriterLock::Mode mode) {
  return mode == ReadersWriterLock::Mode::shared ? LOCK_SH : LOCK_EX;
}

}  // namespace

ReadersWriterLock::ReadersWriterLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

ReadersWriterLock::ReadersWriterLock(int dir_fd, Mode mode, const std::string& what)
    : held_(std::make_unique<Held>(dir_fd)) {
  if (!held_->fd) fail_with_errno("cannot lock " + what, errno);
  while (::flock(held_->fd.get(), flock_operation(mode)) != 0) {
    if (errno != EINTR) fail_with_errno("cannot lock " + what, errno);
  }
}

std::optional<ReadersWriterLock> ReadersWriterLock::try_lock(int dir_fd, Mode mode) {
  auto held = std::make_unique<Held>(dir_fd);
  if (!held->fd || ::flock(held->fd.get(), flock_operation(mode) | LOCK_NB) != 0) return std::nullopt;
  return ReadersWriterLock(std::move(held));
}

ReadersWriterLock::ReadersWriterLock(ReadersWriterLock&&) noexcept = default;
ReadersWriterLock& ReadersWriterLock::operator=(ReadersWriterLock&&) noexcept = default;
ReadersWriterLock::~ReadersWriterLock() = default;

}  // namespace kiv
