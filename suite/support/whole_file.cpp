#include "whole_file.h"

#include "utf8_path.h"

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

// `mode` is fopen's, without "e": on POSIX the file is opened close-on-exec
// from birth, as cases run side by side and a descriptor marked only later
// could be inherited by another case's tool in between. On Windows a child
// inherits only the handles it is given (process_windows.cpp).
File open(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return File(::_wfopen(path.c_str(), wide_mode.c_str()), &std::fclose);
#else
  return File(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()), &std::fclose);
#endif
}

}  // namespace

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  File file = open(path, "wb");
  if (!file) fail_with_errno("cannot create", path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) fail_with_errno("cannot write", path);
  if (std::fclose(file.release()) != 0) fail_with_errno("cannot close", path);
}

std::string read_whole_file(const std::filesystem::path& path) {
  File file = open(path, "rb");
  if (!file) fail_with_errno("cannot open", path);
  std::string bytes;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) bytes.append(chunk, got);
  if (std::ferror(file.get()) != 0) fail_with_errno("cannot read", path);
  return bytes;
}

}  // namespace native_kiv::support
