// The store's file-system calls on Windows. Each open is a CreateFileW that
// shares read, write and delete access, so that what another process does to
// an entry we hold open (a poller claiming a message we are reading, a stop
// renaming the perch we work in) succeeds as it would on POSIX. Reparse points
// (symbolic links, junctions) are opened as themselves and refused, which
// keeps links out of the store as O_NOFOLLOW does.
//
// Windows has no openat: work relative to an open directory goes through the
// directory's current path, asked of its handle each time, so it follows the
// directory where it has moved as openat would. Between that question and the
// call that uses its answer, a directory replaced by a junction would be
// followed; POSIX closes that window, Windows (without its native API) does
// not.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <thread>

#include "diagnostics.h"
#include "file_io.h"
#include "pause_point.h"
#include "wide_text.h"

namespace kiv {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opens a directory as well as a file, and a reparse point as itself.
constexpr DWORD kOpenAnyEntry = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The errno value the rest of the tool knows an error by.
int errno_from(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

int last_errno() { return errno_from(::GetLastError()); }

// A failure to create a file or directory: NoRoomLeft when the disk is full.
// Windows counts no inodes; space is all that runs out.
[[noreturn]] void fail_to_create(const std::string& what, int error) {
  if (error == ENOSPC) throw NoRoomLeft(what + ": no free space left on the disk");
  fail_with_errno(what, error);
}

// Owns a HANDLE until it is handed to a descriptor or closed.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) noexcept : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (*this) ::CloseHandle(handle_);
  }
  explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const noexcept { return handle_; }

  // A descriptor of the C library that owns the handle from now on; an empty
  // one (errno says why) when the C library has no room for it.
  UniqueFd into_descriptor() {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle_), _O_BINARY);
    if (fd >= 0) handle_ = INVALID_HANDLE_VALUE;
    return UniqueFd(fd);
  }

 private:
  HANDLE handle_;
};

// The current path of an open directory, in the \\?\ form that no length
// limit or name rule of the Win32 layer applies to.
std::wstring path_of(int dir_fd) {
  const HANDLE dir = handle_of(dir_fd);
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(dir, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) fail_with_errno("cannot find an open directory of the store", last_errno());
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// What `name` in `dir_fd` is called in a Windows call.
std::wstring at(int dir_fd, const std::string& name) {
  if (dir_fd == kByPath) return wide_from_utf8(name);
  std::wstring path = path_of(dir_fd);
  path += L'\\';
  path += wide_from_utf8(name);
  return path;
}

HANDLE open_entry(const std::wstring& path, DWORD access, DWORD creation, DWORD flags) {
  // No security attributes: the handle is not inherited by children.
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, creation, flags, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

bool is_link(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool is_directory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<BY_HANDLE_FILE_INFORMATION> information_of_entry(int dir_fd, const std::string& name) {
  const OwnedHandle entry(open_entry(at(dir_fd, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, kOpenAnyEntry));
  if (!entry) return std::nullopt;
  return information_of(entry.get());
}

bool is_absent(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::optional<std::vector<std::string>> list_path(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) return std::nullopt;
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    fail_with_errno("cannot read directory " + utf8_from_wide(dir), errno_from(error));
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8_from_wide(name));
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) fail_with_errno("cannot read directory " + utf8_from_wide(dir), errno_from(error));
  return names;
}

std::optional<UniqueFd> open_directory_at(const std::wstring& path, const std::string& name, DWORD flags) {
  OwnedHandle dir(open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  if (!dir) {
    const DWORD error = ::GetLastError();
    if (is_absent(error)) return std::nullopt;
    fail_with_errno("cannot open directory " + name, errno_from(error));
  }
  const auto info = information_of(dir.get());
  if (!info) fail_with_errno("cannot open directory " + name, last_errno());
  if (!is_directory(*info) || is_link(*info)) {
    throw Failure(name + " in the store is not a directory (a symbolic link?)");
  }
  UniqueFd fd = dir.into_descriptor();
  if (!fd) fail_with_errno("cannot open directory " + name, errno);
  return fd;
}

}  // namespace

void close_descriptor(int fd) noexcept { ::_close(fd); }

int write_parts(int fd, std::initializer_list<std::string_view> parts, const std::function<bool()>& give_up) {
  const HANDLE out = handle_of(fd);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      // WriteFile takes a DWORD count; a part above 1 GiB goes in pieces.
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(part.size(), std::size_t{1} << 30));
      DWORD written = 0;
      const bool done = ::WriteFile(out, part.data(), piece, &written, nullptr);
      part.remove_prefix(written);
      if (done) continue;
      // Cancelled by a request to stop (os_process_windows.cpp): the
      // counterpart of a write interrupted by a signal.
      const DWORD error = ::GetLastError();
      if (error != ERROR_OPERATION_ABORTED) return errno_from(error);
      if (give_up && give_up()) return ECANCELED;
    }
  }
  return 0;
}

ReadResult read_some(int fd, char* into, std::size_t room) {
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(room, std::size_t{1} << 30));
  DWORD got = 0;
  if (::ReadFile(handle_of(fd), into, piece, &got, nullptr)) return {got, 0};
  const DWORD error = ::GetLastError();
  // The writer of a pipe has closed its end: the end of input.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, 0};
  return {0, errno_from(error)};
}

std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  return list_path(dir.wstring());
}

// Read through the handle itself, as fdopendir does: the directory is listed
// wherever it has moved, and while it is being deleted.
std::vector<std::string> list_directory(const UniqueFd& dir) {
  const HANDLE handle = handle_of(dir.get());
  std::vector<DWORD> buffer(16 * 1024);  // DWORDs: the entries' alignment
  std::vector<std::string> names;
  for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(handle, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return names;
      fail_with_errno("cannot read a directory", errno_from(error));
    }
    const char* at_entry = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at_entry);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(utf8_from_wide(name));
      if (entry->NextEntryOffset == 0) break;
      at_entry += entry->NextEntryOffset;
    }
  }
}

// The directory takes the access rules its parent passes on: the user's
// profile, where stores normally live, is the user's alone. POSIX's 0700 has
// no direct counterpart here.
bool make_private_dir(const std::filesystem::path& dir) { return make_private_dir(kByPath, utf8_of(dir)); }

bool make_private_dir(int dir_fd, const std::string& name) {
  if (::CreateDirectoryW(at(dir_fd, name).c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  fail_to_create("cannot create directory " + name, errno_from(error));
}

std::optional<UniqueFd> open_directory(int dir_fd, const std::string& name) {
  return open_directory_at(at(dir_fd, name), name, kOpenAnyEntry);
}

std::optional<UniqueFd> open_directory_following(const std::filesystem::path& path) {
  return open_directory_at(path.wstring(), utf8_of(path), FILE_FLAG_BACKUP_SEMANTICS);
}

bool path_exists(const std::filesystem::path& path) { return entry_exists(kByPath, utf8_of(path)); }

// GetFileAttributesW reports a reparse point itself, not what it names.
bool entry_exists(int dir_fd, const std::string& name) {
  return ::GetFileAttributesW(at(dir_fd, name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileIdentity identity_of(int fd) {
  const auto info = information_of(handle_of(fd));
  if (!info) fail_with_errno("cannot inspect an open directory", last_errno());
  return identity_from(*info);
}

EntryIdentity look_up_identity(int dir_fd, const std::string& name) {
  const OwnedHandle entry(open_entry(at(dir_fd, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, kOpenAnyEntry));
  if (!entry) return {std::nullopt, last_errno()};
  const auto info = information_of(entry.get());
  if (!info) return {std::nullopt, last_errno()};
  return {identity_from(*info), 0};
}

std::optional<EntryInfo> entry_info(int dir_fd, const std::string& name) {
  const auto info = information_of_entry(dir_fd, name);
  if (!info) return std::nullopt;
  // FILETIME counts 100 ns since 1601-01-01, 11,644,473,600 s before the epoch.
  const std::uint64_t ticks =
      (std::uint64_t{info->ftLastWriteTime.dwHighDateTime} << 32) | info->ftLastWriteTime.dwLowDateTime;
  const auto since_epoch = std::chrono::seconds(static_cast<long long>(ticks / 10'000'000) - 11'644'473'600LL);
  return EntryInfo{is_directory(*info), std::chrono::system_clock::time_point(since_epoch)};
}

bool remove_file(int dir_fd, const std::string& name) { return ::DeleteFileW(at(dir_fd, name).c_str()) != 0; }

bool remove_empty_directory(int dir_fd, const std::string& name) {
  return ::RemoveDirectoryW(at(dir_fd, name).c_str()) != 0;
}

namespace {

// One pass over the tree, children before their directory; every entry is
// tried once, so a pass ends whatever others hold open or delete meanwhile.
// (The standard library's remove_all was seen to spin without end under Wine
// on a perch its pollers were just leaving.) Links are removed, not
// followed. Returns the first error, or none.
std::error_code remove_tree_once(const std::wstring& dir) {
  std::error_code first;
  const auto note = [&first](DWORD error) {
    if (!first) first = std::error_code(errno_from(error), std::generic_category());
  };
  std::optional<std::vector<std::string>> names;
  try {
    names = list_path(dir);
  } catch (const Failure&) {
    note(::GetLastError());
  }
  // Between listing and deleting, others may still rename or delete entries.
  pause_point("tree-entries-listed");
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::wstring entry = dir + L'\\' + wide_from_utf8(name);
    const DWORD attributes = ::GetFileAttributesW(entry.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (const std::error_code error = remove_tree_once(entry); error && !first) first = error;
    }
    const bool removed = directory ? ::RemoveDirectoryW(entry.c_str()) : ::DeleteFileW(entry.c_str());
    if (!removed && !is_absent(::GetLastError())) note(::GetLastError());
  }
  return first;
}

}  // namespace

// Windows refuses, or puts off until the last handle closes, the delete of
// an entry that is open: a poller of a perch being removed holds its
// directories until it notices, within a tenth of a second. The tree is
// tried again for a while before what is left is reported.
std::error_code remove_tree(const std::filesystem::path& dir) {
  constexpr auto kPatience = std::chrono::seconds(2);
  constexpr auto kPause = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::wstring root = dir.wstring();
  for (;;) {
    std::error_code error = remove_tree_once(root);
    if (!::RemoveDirectoryW(root.c_str()) && !is_absent(::GetLastError()) && !error) {
      error = std::error_code(last_errno(), std::generic_category());
    }
    if (!error || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(kPause);
  }
}

int create_empty_file(int dir_fd, const std::string& name) {
  const OwnedHandle file(
      open_entry(at(dir_fd, name), GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  return file ? 0 : last_errno();
}

std::optional<UniqueFd> open_regular_file(int dir_fd, const std::string& name, Links links) {
  const DWORD flags = links == Links::refuse ? kOpenAnyEntry : FILE_FLAG_BACKUP_SEMANTICS;
  OwnedHandle file(open_entry(at(dir_fd, name), GENERIC_READ, OPEN_EXISTING, flags));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (is_absent(error)) return std::nullopt;
    fail_with_errno("cannot open " + name, errno_from(error));
  }
  const auto info = information_of(file.get());
  if (!info) fail_with_errno("cannot inspect " + name, last_errno());
  if (is_link(*info)) throw Failure("cannot open " + name + ": it is a symbolic link");
  if (is_directory(*info) || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    throw Failure(name + " is not a regular file");
  }
  UniqueFd fd = file.into_descriptor();
  if (!fd) fail_with_errno("cannot open " + name, errno);
  return fd;
}

OpenResult open_for_reading(int dir_fd, const std::string& name) {
  OwnedHandle file(open_entry(at(dir_fd, name), GENERIC_READ, OPEN_EXISTING, kOpenAnyEntry));
  if (!file) return {UniqueFd(), last_errno()};
  const auto info = information_of(file.get());
  if (!info) return {UniqueFd(), last_errno()};
  // As O_NOFOLLOW refuses a symbolic link.
  if (is_link(*info)) return {UniqueFd(), ELOOP};
  UniqueFd fd = file.into_descriptor();
  const int error = fd ? 0 : errno;
  return {std::move(fd), error};
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  const HANDLE file = handle_of(fd);
  const auto info = information_of(file);
  if (!info) fail_with_errno("cannot inspect an open file", last_errno());
  if (is_directory(*info) || is_link(*info) || ::GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
  return (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow;
}

int rename_entry(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::MoveFileExW(at(from_dir, from).c_str(), at(to_dir, to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  return last_errno();
}

// Without MOVEFILE_REPLACE_EXISTING, MoveFileExW fails on an existing target
// in the same step as it renames: no other writer can come in between.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::MoveFileExW(at(from_dir, from).c_str(), at(to_dir, to).c_str(), 0)) return 0;
  return last_errno();
}

int rename_directory_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return rename_no_replace(from_dir, from, to_dir, to);
}

TempFile::TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {
  OwnedHandle file(open_entry(at(dir_fd_, name_), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file) fail_to_create("cannot create " + name_, last_errno());
  fd_ = file.into_descriptor();
  if (!fd_) {
    const int error = errno;
    remove_file(dir_fd_, name_);
    fail_with_errno("cannot create " + name_, error);
  }
}

TempFile::~TempFile() {
  fd_.reset();
  if (!committed_) remove_file(dir_fd_, name_);
}

void TempFile::sync_and_close() {
  if (!::FlushFileBuffers(handle_of(fd_.get()))) fail_with_errno("cannot flush " + name_, last_errno());
  fd_.reset();
}

// Windows offers no flush of a directory's entries: FlushFileBuffers wants a
// handle with write access, which a directory cannot be opened with. NTFS
// logs changes to its directories in its journal.
void sync_directory(const UniqueFd&, const std::string&) {}

// Windows cannot lock a directory, and a byte-range lock on a file in it
// would leave that file behind. The lock is a named mutex instead, named
// after the directory's identity, which stays with the directory when it is
// renamed: the system releases it when its owner ends, however it ends (the
// next owner is told it was abandoned, which here means free). Names are per
// logon session ("Local\"), so processes of other sessions do not see each
// other's locks. A mutex is re-entrant for its owning thread; no caller locks
// one directory twice.
struct DirectoryLock::Held {
  explicit Held(HANDLE owned) noexcept : mutex(owned) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
  HANDLE mutex;
};

namespace {

HANDLE lock_mutex_of(const UniqueFd& dir, const std::string& what) {
  const FileIdentity identity = identity_of(dir.get());
  wchar_t name[96];
  std::swprintf(name, std::size(name), L"Local\\kiv-directory-lock-%llx-%llx",
                static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.file));
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) fail_with_errno("cannot lock " + what, last_errno());
  return mutex;
}

}  // namespace

DirectoryLock::DirectoryLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

DirectoryLock::DirectoryLock(const UniqueFd& dir, const std::string& what) {
  const HANDLE mutex = lock_mutex_of(dir, what);
  const DWORD outcome = ::WaitForSingleObject(mutex, INFINITE);
  if (outcome != WAIT_OBJECT_0 && outcome != WAIT_ABANDONED) {
    const int error = last_errno();
    ::CloseHandle(mutex);
    fail_with_errno("cannot lock " + what, error);
  }
  held_ = std::make_unique<Held>(mutex);
}

std::optional<DirectoryLock> DirectoryLock::try_lock(const UniqueFd& dir) {
  const HANDLE mutex = lock_mutex_of(dir, "a directory of the store");
  const DWORD outcome = ::WaitForSingleObject(mutex, 0);
  if (outcome != WAIT_OBJECT_0 && outcome != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return std::nullopt;
  }
  return DirectoryLock(std::make_unique<Held>(mutex));
}

DirectoryLock::DirectoryLock(DirectoryLock&&) noexcept = default;
DirectoryLock& DirectoryLock::operator=(DirectoryLock&&) noexcept = default;
DirectoryLock::~DirectoryLock() = default;

// Windows has no lock that processes share and that dies with its holder:
// a semaphore is not released when its holder ends. This one is made of
// kReaderSlots named mutexes, named after the directory's identity like
// DirectoryLock's: a shared holder owns any one of them, an exclusive one all
// of them at once (WaitForMultipleObjects takes them together or not at all).
// A shared holder beyond the first kReaderSlots waits until one lets go.
struct ReadersWriterLock::Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (std::size_t slot = 0; slot < kReaderSlots; ++slot) {
      if (owned[slot]) ::ReleaseMutex(mutexes[slot]);
      if (mutexes[slot] != nullptr) ::CloseHandle(mutexes[slot]);
    }
  }

  // Opens the slots of the lock on `dir_fd`; false (last_errno() says why)
  // when one cannot be had.
  bool open_slots(int dir_fd) {
    const FileIdentity identity = identity_of(dir_fd);
    for (std::size_t slot = 0; slot < kReaderSlots; ++slot) {
      wchar_t name[112];
      std::swprintf(name, std::size(name), L"Local\\kiv-readers-writer-lock-%llx-%llx-%u",
                    static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.file),
                    static_cast<unsigned>(slot));
      mutexes[slot] = ::CreateMutexW(nullptr, FALSE, name);
      if (mutexes[slot] == nullptr) return false;
    }
    return true;
  }

  // Waits up to `wait_ms` for the slots `mode` needs; false when they did
  // not come. An abandoned mutex is a free one whose holder ended.
  bool take_slots(Mode mode, DWORD wait_ms) {
    const bool all = mode == Mode::exclusive;
    const auto count = static_cast<DWORD>(kReaderSlots);
    const DWORD outcome = ::WaitForMultipleObjects(count, mutexes.data(), all ? TRUE : FALSE, wait_ms);
    DWORD first = 0;
    if (outcome < WAIT_OBJECT_0 + count) {
      first = outcome - WAIT_OBJECT_0;
    } else if (outcome >= WAIT_ABANDONED_0 && outcome < WAIT_ABANDONED_0 + count) {
      first = outcome - WAIT_ABANDONED_0;
    } else {
      return false;
    }
    if (all) {
      owned.fill(true);
    } else {
      owned[first] = true;
    }
    return true;
  }

  static constexpr std::size_t kReaderSlots = MAXIMUM_WAIT_OBJECTS;
  std::array<HANDLE, kReaderSlots> mutexes{};
  std::array<bool, kReaderSlots> owned{};
};

ReadersWriterLock::ReadersWriterLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

ReadersWriterLock::ReadersWriterLock(int dir_fd, Mode mode, const std::string& what) : held_(std::make_unique<Held>()) {
  if (!held_->open_slots(dir_fd) || !held_->take_slots(mode, INFINITE)) {
    fail_with_errno("cannot lock " + what, last_errno());
  }
}

std::optional<ReadersWriterLock> ReadersWriterLock::try_lock(int dir_fd, Mode mode) {
  auto held = std::make_unique<Held>();
  if (!held->open_slots(dir_fd) || !held->take_slots(mode, 0)) return std::nullopt;
  return ReadersWriterLock(std::move(held));
}

ReadersWriterLock::ReadersWriterLock(ReadersWriterLock&&) noexcept = default;
ReadersWriterLock& ReadersWriterLock::operator=(ReadersWriterLock&&) noexcept = default;
ReadersWriterLock::~ReadersWriterLock() = default;

}  // namespace kiv
