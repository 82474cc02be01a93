// A stand-in for the tool: each mode misbehaves in one way the process layer
// must survive. Usage: fake_tool MODE [ARG...]
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

#ifdef _WIN32
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

int read_some(int fd, char* buffer, unsigned size) { return ::_read(fd, buffer, size); }
int write_some(int fd, const char* bytes, std::size_t size) {
  return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20)));
}
#else
long read_some(int fd, char* buffer, unsigned size) { return ::read(fd, buffer, size); }
long write_some(int fd, const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }
#endif

// A path given as UTF-8, which mingw's std::filesystem::path would read in
// the ANSI code page.
std::filesystem::path utf8_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write_some(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all_stdin() {
  std::string input;
  char chunk[65536];
  for (auto n = read_some(kStdin, chunk, sizeof chunk); n > 0; n = read_some(kStdin, chunk, sizeof chunk)) {
    input.append(chunk, static_cast<std::size_t>(n));
  }
  return input;
}

// Writes `total` bytes ('o') to standard output and as many ('e') to standard
// error, in turns, so that a reader of only one stream leaves the other full.
void fill_both_streams(std::size_t total) {
  const std::string out_block(4096, 'o');
  const std::string err_block(4096, 'e');
  for (std::size_t written = 0; written < total; written += out_block.size()) {
    write_all(kStdout, out_block);
    write_all(kStderr, err_block);
  }
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

#ifdef _WIN32
// Lists which of the standard streams this process was given; Windows has
// no listing of a process's other handles to offer.
int list_fds() {
  std::string listing;
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    const HANDLE handle = GetStdHandle(streams[fd]);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN) {
      listing.append(std::to_string(fd)).append(" ");
    }
  }
  write_all(kStdout, listing);
  return 0;
}
#else
// Lists this process's open descriptors: fcntl(F_GETFD) on every descriptor
// number this process may have open fails with EBADF for each closed one, the
// same on every POSIX system (poll is no way to ask: macOS never reports an
// entry that asks for no events, not even as closed).
int list_fds() {
  // Past this many, scanning would cost more than any test here could open.
  constexpr long kMostScanned = 65536;
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), kMostScanned);
  if (limit <= 0) return 4;
  std::string listing;
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) listing.append(std::to_string(fd)).append(" ");
  }
  write_all(kStdout, listing);
  return 0;
}
#endif

// Runs until the file "go" appears in `dir`, then leaves "done" there: a
// child that only its test can end, and that shows it was still alive then.
int hold(const std::string& dir) {
  // Bounded, so that a test that never says go leaves no process behind.
  for (int tries = 0; tries < 6000; ++tries) {
    if (std::filesystem::exists(utf8_path(dir) / "go")) {
      std::ofstream done(utf8_path(dir) / "done");
      done.close();
      return done ? 0 : 5;
    }
    sleep_ms(10);
  }
  return 6;
}

#ifdef _WIN32
// Starts a copy of this program that sleeps, holding no pipe of ours, and
// prints our id (where a POSIX system prints the group, which there is ours)
// and its id; then both wait: a tool that leaves a process behind. Bounded,
// so that a test that fails to end them leaves nothing for long.
int family() {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 7;
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION left{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &left)) {
    return 7;
  }
  CloseHandle(left.hThread);
  CloseHandle(left.hProcess);
  write_all(kStdout, std::to_string(GetCurrentProcessId()) + " " + std::to_string(left.dwProcessId) + "\n");
  sleep_ms(60'000);
  return 0;
}
#else
// Starts a process that stays in our group with no pipe of ours, prints our
// group and its pid, and then both wait: a tool that leaves a process behind.
// Bounded, so that a test that fails to end them leaves nothing for long.
// A process left in our group, holding no pipe of ours, that ends by itself
// after 60 s; its pid, or -1.
pid_t leave_a_process_in_our_group() {
  const pid_t left = ::fork();
  if (left == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {kStdin, kStdout, kStderr}) ::dup2(null, fd);
    ::sleep(60);
    ::_exit(0);
  }
  return left;
}

int family() {
  const pid_t left = leave_a_process_in_our_group();
  if (left < 0) return 7;
  write_all(kStdout, std::to_string(::getpgrp()) + " " + std::to_string(left) + "\n");
  ::sleep(60);
  return 0;
}

// Exits at once, leaving a process in its group that holds no pipe of ours;
// prints its pid. Bounded, so that a test that fails to end it leaves
// nothing for long.
int leave() {
  const pid_t left = leave_a_process_in_our_group();
  if (left < 0) return 7;
  write_all(kStdout, std::to_string(left) + "\n");
  return 0;
}

// Exits at once, leaving a process that ends a moment later; prints its pid.
int orphan() {
  const pid_t left = ::fork();
  if (left < 0) return 7;
  if (left == 0) {
    sleep_ms(50);
    ::_exit(0);
  }
  write_all(kStdout, std::to_string(left) + "\n");
  return 0;
}
#endif

std::string env(const std::string& name) {
#ifdef _WIN32
  // The wide call: the narrow one would give the value in the ANSI code page.
  const std::wstring wide_name = to_wide(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return "unset";
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return "set:" + to_utf8(value);
#else
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string("set:") + value : std::string("unset");
#endif
}

// Writes this process's whole environment in its order: each "NAME=value"
// entry ended by a NUL.
int list_environment() {
#ifdef _WIN32
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) return 8;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    write_all(kStdout, to_utf8(entry) + '\0');
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) write_all(kStdout, std::string(*entry) + '\0');
#endif
  return 0;
}

int run(std::span<const std::string> args) {
  if (args.empty()) return 64;
  const std::string_view mode = args[0];
  const std::string arg = args.size() > 1 ? args[1] : "";
  if (mode == "exit") return std::stoi(arg);  // without reading standard input
  if (mode == "echo") {
    write_all(kStdout, read_all_stdin());
    return 0;
  }
  if (mode == "args") {  // each argument after the mode, ended by a NUL
    for (const std::string& given : args.subspan(1)) write_all(kStdout, given + '\0');
    return 0;
  }
  if (mode == "flood") {  // fills both pipes before it reads its input
    fill_both_streams(std::stoul(arg));
    write_all(kStdout, "read:" + std::to_string(read_all_stdin().size()));
    return 0;
  }
  if (mode == "kill-self") {
#ifdef _WIN32
    // Ended from outside, as the process layer's kill ends a child there.
    TerminateProcess(GetCurrentProcess(), 1);
#else
    ::raise(SIGKILL);
#endif
    return 0;
  }
#ifndef _WIN32
  if (mode == "sigpipe") {  // reports whether SIGPIPE came back to its default
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    write_all(kStdout, current.sa_handler == SIG_DFL ? "default" : "not default");
    return 0;
  }
  if (mode == "orphan") return orphan();
  if (mode == "leave") return leave();
#endif
  if (mode == "env") {
    write_all(kStdout, env(arg));
    return 0;
  }
  if (mode == "environment") return list_environment();
  if (mode == "fds") return list_fds();
  if (mode == "stderr") {  // writes its argument to standard error as raw bytes
    write_all(kStderr, arg);
    return 0;
  }
  if (mode == "spew") {  // fills both pipes, leaving its standard input alone
    fill_both_streams(std::stoul(arg));
    return 0;
  }
  if (mode == "hold") return hold(arg);
  if (mode == "spew-err") {  // fills standard error far past a pipe's size, then exits
    const std::string block(4096, 'e');
    for (std::size_t written = 0; written < std::stoul(arg); written += block.size()) write_all(kStderr, block);
    return 0;
  }
  if (mode == "family") return family();
  if (mode == "sleep") {
    sleep_ms(std::stoi(arg) * 1000);
    return 0;
  }
  return 64;
}

}  // namespace

#ifdef _WIN32
// Wide arguments: the narrow ones come in the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  // Bytes as they are: no CR LF translation, no end at a Ctrl-Z.
  for (int fd : {kStdin, kStdout, kStderr}) ::_setmode(fd, _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
#endif
