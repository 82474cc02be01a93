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
#include <string>
#include <thread>

namespace native_kiv::support {
namespace {

#ifndef _WIN32
// The lowest descriptor number not open here: the one the next open gives.
int next_descriptor() {
  const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::close(probe);
  return probe;
}

// The file is a FIFO, so that the write stays open while nothing reads it:
// the descriptor it holds meanwhile can be looked at. Nothing else on this
// thread or any other opens a descriptor meanwhile, so the write's is the
// next number.
TEST(WholeFile, AFileWrittenIsCloseOnExecWhileItIsOpen) {
  const TemporaryDirectory directory("whole_file_test.");
  const std::filesystem::path fifo = directory.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading without waiting for a writer, so that the write's
  // open does not wait either.
  const process::UniqueHandle reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  const int written = next_descriptor();
  // More than a pipe holds: the write waits for us with the file open.
  const std::string bytes(1 << 20, 'w');
  std::thread writer([&] { write_whole_file(fifo, bytes); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int flags = -1;
  while ((flags = ::fcntl(written, F_GETFD)) == -1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(flags, -1) << "the writer never opened the file";
  EXPECT_NE(flags & FD_CLOEXEC, 0) << "the file being written is inherited by every child";
  ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) & ~O_NONBLOCK);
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
