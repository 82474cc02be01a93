/*
 * Wraps POSIX calls for gathered writes, directory listing and creation, bounded file reads, and
 * publishing temporary files by rename. Errors come back as errno values from write_parts,
 * commit_as and rename_no_replace, and become Failure exceptions through fail_with_errno
 * elsewhere; an absent path yields nullopt or false. A TempFile owns its path until commit_as
 * succeeds, and its destructor unlinks it otherwise.
 */
#include "posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "failure.h"

namespace kiv {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// rename(2) that fails with EEXIST instead of replacing the target. Returns 0
// or an errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef __linux__
  // RENAME_NOREPLACE makes checking the target and renaming one step, so no other process can
  // place a target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
#else
  // link(2) refuses an existing target, which gives the same guarantee.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
#endif
}

}  // namespace

// Empty parts are skipped; a ninth non-empty part returns EINVAL before anything is written.
int write_parts(int fd, std::initializer_list<std::string_view> parts) {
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
      if (errno == EINTR) continue;
      return errno;
    }
    // Drops the parts written in full and moves into a partly written one: parts of 5 and 3 bytes
    // with 6 written leave the second starting one byte in, with 2 left.
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return 0;
}

std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    // ENOTDIR also yields nullopt, so a file where the directory should be reads as no directory.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_with_errno("cannot read directory " + dir.string(), errno);
  }
  std::vector<std::string> names;
  // readdir returns NULL both at the end and on error, so errno is cleared first to tell them
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) fail_with_errno("cannot read directory " + dir.string(), errno);
  return names;
}

bool make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  fail_with_errno("cannot create directory " + dir.string(), errno);
}

// lstat does not follow a final symbolic link, so a dangling link still counts as existing.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno("cannot open " + path.string(), errno);
  }
  std::string contents;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("cannot read " + path.string(), errno);
    }
    if (got == 0) return contents;
    contents.append(chunk.data(), static_cast<std::size_t>(got));
    // The cap is checked after each chunk, so up to 4096 bytes past max_bytes may be read before
    // the Failure.
    if (contents.size() > max_bytes) {
      throw Failure(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
}

// O_EXCL fails when the name exists, so two TempFiles never share a file.
TempFile::TempFile(std::filesystem::path path)
    : path_(std::move(path)),
      fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
  if (!fd_) fail_with_errno("cannot create " + path_.string(), errno);
}

TempFile::~TempFile() {
  if (!committed_) ::unlink(path_.c_str());
}

void TempFile::sync_and_close() {
  if (::fsync(fd_.get()) != 0) fail_with_errno("cannot flush " + path_.string(), errno);
  fd_.reset();
}

int TempFile::commit_as(const std::filesystem::path& target, OnExisting existing) {
  int error = 0;
  if (existing == OnExisting::refuse) {
    error = rename_no_replace(path_, target);
  } else if (::rename(path_.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  // A failed rename leaves committed_ false, so the destructor still unlinks the temporary.
  committed_ = error == 0;
  return error;
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail_with_errno("cannot open directory " + dir.string(), errno);
  if (::fsync(fd.get()) != 0) fail_with_errno("cannot flush directory " + dir.string(), errno);
}

}  // namespace kiv
