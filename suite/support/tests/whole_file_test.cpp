// A file the suite reads or writes whole is open close-on-exec for as long as
// it is open: a tool another case starts meanwhile inherits nothing of it.
#include "support/whole_file.h"

#include "process/unique_handle.h"
#include "support/temporary_directory.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace native_kiv::support {
namespace {

#ifndef _WIN32
// The descriptor of this process, other than `ours`, open on the file `file`
// describes; nullopt when there is none.
std::optional<int> other_descriptor_on(const struct stat& file, int ours) {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < limit; ++fd) {
    struct stat info {};
    if (fd != ours && ::fstat(fd, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) return fd;
  }
  return std::nullopt;
}

// The file is a FIFO, so that the write stays open while nothing reads it:
// the descriptor it holds meanwhile can be looked at.
TEST(WholeFile, AFileWrittenIsCloseOnExecWhileItIsOpen) {
  const TemporaryDirectory directory("whole_file_test.");
  const std::filesystem::path fifo = directory.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat fifo_info {};
  ASSERT_EQ(::stat(fifo.c_str(), &fifo_info), 0);
  // More than a pipe holds: the writer waits for us with the file open.
  const std::string bytes(1 << 20, 'w');
  std::thread writer([&] { write_whole_file(fifo, bytes); });
  // Opening the reading end lets the writer's open through.
  const process::UniqueHandle reader(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::optional<int> written;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(written = other_descriptor_on(fifo_info, reader.get())) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (written) {
    EXPECT_NE(::fcntl(*written, F_GETFD) & FD_CLOEXEC, 0) << "the file being written is inherited by every child";
  } else {
    ADD_FAILURE() << "the writer never opened the file";
  }
  std::string read;
  std::array<char, 65536> chunk{};
  for (ssize_t got; (got = ::read(reader.get(), chunk.data(), chunk.size())) > 0;) {
    read.append(chunk.data(), static_cast<std::size_t>(got));
  }
  writer.join();
  EXPECT_EQ(read, bytes);
}
#endif

TEST(WholeFile, WhatIsWrittenIsReadBackWhole) {
  const TemporaryDirectory directory("whole_file_test.");
  const std::filesystem::path file = directory.path() / "file";
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  write_whole_file(file, bytes);
  EXPECT_EQ(read_whole_file(file), bytes);
  write_whole_file(file, "shorter");
  EXPECT_EQ(read_whole_file(file), "shorter");
}

}  // namespace
}  // namespace native_kiv::support
