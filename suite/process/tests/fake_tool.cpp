// A stand-in for the tool: each mode misbehaves in one way the process layer
// must survive. Usage: fake_tool MODE [ARG]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

std::size_t read_all_stdin() {
  std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  return input.size();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes `total` bytes ('o') to standard output and as many ('e') to standard
// error, in turns, so that a reader of only one stream leaves the other full.
void fill_both_streams(std::size_t total) {
  const std::string out_block(4096, 'o');
  const std::string err_block(4096, 'e');
  for (std::size_t written = 0; written < total; written += out_block.size()) {
    write_all(STDOUT_FILENO, out_block);
    write_all(STDERR_FILENO, err_block);
  }
}

// Lists this process's open descriptors, leaving out the one used to list them.
int list_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 4;
  int own = ::dirfd(dir);
  std::string listing;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || std::stoi(std::string(name)) == own) continue;
    listing.append(name).append(" ");
  }
  ::closedir(dir);
  write_all(STDOUT_FILENO, listing);
  return 0;
}

// Runs until the file "go" appears in `dir`, then leaves "done" there: a
// child that only its test can end, and that shows it was still alive then.
int hold(const std::string& dir) {
  // Bounded, so that a test that never says go leaves no process behind.
  for (int tries = 0; tries < 6000; ++tries) {
    if (::access((dir + "/go").c_str(), F_OK) == 0) {
      std::FILE* done = std::fopen((dir + "/done").c_str(), "w");
      return done != nullptr && std::fclose(done) == 0 ? 0 : 5;
    }
    ::usleep(10'000);
  }
  return 6;
}

// Starts a process that stays in our group with no pipe of ours, prints our
// group and its pid, and then both wait: a tool that leaves a process behind.
// Bounded, so that a test that fails to end them leaves nothing for long.
int family() {
  const pid_t left = ::fork();
  if (left < 0) return 7;
  if (left == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    ::sleep(60);
    ::_exit(0);
  }
  write_all(STDOUT_FILENO, std::to_string(::getpgrp()) + " " + std::to_string(left) + "\n");
  ::sleep(60);
  return 0;
}

// Exits at once, leaving a process that ends a moment later; prints its pid.
int orphan() {
  const pid_t left = ::fork();
  if (left < 0) return 7;
  if (left == 0) {
    ::usleep(50'000);
    ::_exit(0);
  }
  write_all(STDOUT_FILENO, std::to_string(left) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string_view mode(argv[1]);
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "exit") return std::stoi(arg);  // without reading standard input
  if (mode == "echo") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "flood") {  // fills both pipes before it reads its input
    fill_both_streams(std::stoul(arg));
    write_all(STDOUT_FILENO, "read:" + std::to_string(read_all_stdin()));
    return 0;
  }
  if (mode == "kill-self") {
    ::raise(SIGKILL);
    return 0;
  }
  if (mode == "sigpipe") {  // reports whether SIGPIPE came back to its default
    struct sigaction current{};
    ::sigaction(SIGPIPE, nullptr, &current);
    write_all(STDOUT_FILENO, current.sa_handler == SIG_DFL ? "default" : "not default");
    return 0;
  }
  if (mode == "env") {
    const char* value = std::getenv(arg.c_str());
    write_all(STDOUT_FILENO, value != nullptr ? std::string("set:") + value : std::string("unset"));
    return 0;
  }
  if (mode == "fds") return list_fds();
  if (mode == "stderr") {  // writes its argument to standard error as raw bytes
    write_all(STDERR_FILENO, arg);
    return 0;
  }
  if (mode == "spew") {  // fills both pipes, leaving its standard input alone
    fill_both_streams(std::stoul(arg));
    return 0;
  }
  if (mode == "hold") return hold(arg);
  if (mode == "spew-err") {  // fills standard error far past a pipe's size, then exits
    const std::string block(4096, 'e');
    for (std::size_t written = 0; written < std::stoul(arg); written += block.size()) write_all(STDERR_FILENO, block);
    return 0;
  }
  if (mode == "family") return family();
  if (mode == "orphan") return orphan();
  return 64;
}
