#include "whole_file.h"

#include "utf8_path.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace native_kiv::support {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

[[noreturn]] void fail_with_errno(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + utf8_text(path));
}

enum class Access { read, write };

// On POSIX the file is opened close-on-exec from birth, as cases run side by
// side and a descriptor marked only later could be inherited by another
// case's tool in between: by open(O_CLOEXEC), as fopen's "e" is not every C
// library's (Apple's ignores it). On Windows a child inherits only the handles
// it is given (process_windows.cpp).
File open(const std::filesystem::path& path, Access access) {
#ifdef _WIN32
  return File(::_wfopen(path.c_str(), access == Access::write ? L"wb" : L"rb"), &std::fclose);
#else
  const int flags = access == Access::write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return File(nullptr, &std::fclose);
  File file(::fdopen(fd, access == Access::write ? "wb" : "rb"), &std::fclose);
  if (!file) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
#endif
}

}  // namespace

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  File file = open(path, Access::write);
  if (!file) fail_with_errno("cannot create", path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) fail_with_errno("cannot write", path);
  if (std::fclose(file.release()) != 0) fail_with_errno("cannot close", path);
}

std::string read_whole_file(const std::filesystem::path& path) {
  File file = open(path, Access::read);
  if (!file) fail_with_errno("cannot open", path);
  std::string bytes;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) bytes.append(chunk, got);
  if (std::ferror(file.get()) != 0) fail_with_errno("cannot read", path);
  return bytes;
}

}  // namespace native_kiv::support
