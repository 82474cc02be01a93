// Shows which way this system does each thing that tools/with-imitation
// makes it do as macOS or FreeBSD: Linux's, the imitated one, or neither.
//   imitation_in_force native     exits 0 if every one is Linux's
//   imitation_in_force imitated   exits 0 if every one is imitated
// Each thing is one line on standard output, with what was seen. Run both
// ways, outside the imitation and inside it, it proves that the imitation is
// in force and that each check can tell the two apart; and it fails where
// the imitation changes more than it should ("neither").

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

enum class Form { native, imitated, neither };

struct Seen {
  Form form;
  std::string what;
};

std::string error_name(int error) {
  switch (error) {
    case 0:
      return "no error";
    case EBADF:
      return "EBADF";
    case ELOOP:
      return "ELOOP";
    case EMLINK:
      return "EMLINK";
    case ENOENT:
      return "ENOENT";
    case ENOTDIR:
      return "ENOTDIR";
    default:
      return std::strerror(error);
  }
}

[[noreturn]] void stop(const std::string& what) {
  std::cerr << "imitation_in_force: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(2);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) stop("pipe");
    read_end = std::make_unique<Descriptor>(ends[0]);
    write_end = std::make_unique<Descriptor>(ends[1]);
  }
  std::unique_ptr<Descriptor> read_end;
  std::unique_ptr<Descriptor> write_end;
};

// A descriptor number that is not open: one just closed.
int closed_descriptor() {
  const int fd = ::dup(STDERR_FILENO);
  if (fd < 0) stop("dup");
  ::close(fd);
  return fd;
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "imitation-in-force.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) stop("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A pipe whose writer has gone and a descriptor that is not open, each in an
// entry that asks for no events: Linux reports them (POLLHUP, POLLNVAL),
// macOS passes over them. Asked for POLLIN, the pipe's end shows either way.
Seen poll_of_entries_that_ask_nothing() {
  Pipe pipe;
  pipe.write_end.reset();
  pollfd fds[] = {{pipe.read_end->get(), 0, 0}, {closed_descriptor(), 0, 0}, {pipe.read_end->get(), POLLIN, 0}};
  const int ready = ::poll(fds, 3, 0);
  if (ready < 0) stop("poll");
  const std::string what = "poll reported " + std::to_string(ready) + " of a hung-up pipe (revents " +
                           std::to_string(fds[0].revents) + "), a descriptor not open (revents " +
                           std::to_string(fds[1].revents) + ") asked for no events and the pipe asked for POLLIN (" +
                           std::to_string(fds[2].revents) + ")";
  if ((fds[2].revents & POLLHUP) == 0) return {Form::neither, what};
  if (ready == 3 && (fds[0].revents & POLLHUP) != 0 && (fds[1].revents & POLLNVAL) != 0) return {Form::native, what};
  if (ready == 1 && fds[0].revents == 0 && fds[1].revents == 0) return {Form::imitated, what};
  return {Form::neither, what};
}

// fopen's "e": close-on-exec on Linux, nothing in Apple's C library.
Seen fopen_with_e(const ScratchDirectory& scratch) {
  const std::string path = (scratch.path() / "file").string();
  const Descriptor created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (created.get() < 0) stop("open " + path);
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) stop("fopen " + path);
  const int flags = ::fcntl(::fileno(file.get()), F_GETFD);
  if (flags < 0) stop("fcntl");
  if ((flags & FD_CLOEXEC) != 0) return {Form::native, "fopen(\"re\") gave a descriptor that is close-on-exec"};
  return {Form::imitated, "fopen(\"re\") gave a descriptor that is not close-on-exec"};
}

// posix_spawn's result with `add` giving the file actions; 0 once a child
// started and exited 0.
int spawn_result(const std::function<void(posix_spawn_file_actions_t&)>& add) {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) stop("posix_spawn_file_actions_init");
  add(actions);
  char sh[] = "sh", dash_c[] = "-c", command[] = "exit 0";
  char* argv[] = {sh, dash_c, command, nullptr};
  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return result;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) stop("waitpid");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// A close action on a descriptor that is not open: passed over by glibc,
// EBADF from XNU. One on an open descriptor, or on one a dup2 action before
// it opened, is carried out either way.
Seen spawn_closing_what_is_not_open() {
  const int closed = closed_descriptor();
  const int not_open = spawn_result([&](auto& actions) { ::posix_spawn_file_actions_addclose(&actions, closed); });
  const int open = spawn_result([](auto& actions) { ::posix_spawn_file_actions_addclose(&actions, STDERR_FILENO); });
  const int opened = spawn_result([&](auto& actions) {
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, closed);
    ::posix_spawn_file_actions_addclose(&actions, closed);
  });
  const std::string what = "posix_spawn with a close action on a descriptor not open: " + error_name(not_open) +
                           "; on an open one: " + error_name(open) +
                           "; on one a dup2 action opened: " + error_name(opened);
  if (open != 0 || opened != 0) return {Form::neither, what};
  if (not_open == 0) return {Form::native, what};
  if (not_open == EBADF) return {Form::imitated, what};
  return {Form::neither, what};
}

// O_NOFOLLOW on a symbolic link: ELOOP on Linux (ENOTDIR with O_DIRECTORY),
// EMLINK on FreeBSD; by open and openat alike. A file that is no link opens
// either way.
Seen nofollow_on_a_link(const ScratchDirectory& scratch) {
  const std::filesystem::path target = scratch.path() / "target", link = scratch.path() / "link";
  if (Descriptor(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get() < 0)
    stop("open " + target.string());
  if (::symlink(target.c_str(), link.c_str()) != 0) stop("symlink " + link.string());
  if (::symlink(scratch.path().c_str(), (scratch.path() / "directory link").c_str()) != 0) stop("symlink");
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  auto error_of = [](int fd) {
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return error;
  };
  const int by_open = error_of(::open(link.c_str(), flags));
  const Descriptor dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) stop("open " + scratch.path().string());
  const int by_openat = error_of(::openat(dir.get(), "link", flags));
  const int as_directory = error_of(::openat(dir.get(), "directory link", flags | O_DIRECTORY));
  const int not_a_link = error_of(::openat(dir.get(), "target", flags));
  // Removed here, not left to the scratch directory's remove_all: libc++
  // before LLVM 18 takes a link that O_NOFOLLOW refuses with EMLINK for a
  // failure, and leaves it, as on FreeBSD.
  ::unlinkat(dir.get(), "link", 0);
  ::unlinkat(dir.get(), "directory link", 0);
  const std::string what = "O_NOFOLLOW on a symbolic link: " + error_name(by_open) + " from open, " +
                           error_name(by_openat) + " from openat, " + error_name(as_directory) +
                           " with O_DIRECTORY; on a file: " + error_name(not_a_link);
  if (not_a_link != 0) return {Form::neither, what};
  if (by_open == ELOOP && by_openat == ELOOP && as_directory == ENOTDIR) return {Form::native, what};
  if (by_open == EMLINK && by_openat == EMLINK && as_directory == EMLINK) return {Form::imitated, what};
  return {Form::neither, what};
}

// A session leader opening a terminal without O_NOCTTY: Linux makes it the
// session's controlling terminal, no BSD does (only TIOCSCTTY does).
Seen terminal_opened_by_a_session_leader() {
  const Descriptor terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0 || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) stop("posix_openpt");
  const std::string path = ::ptsname(terminal.get());
  const pid_t pid = ::fork();
  if (pid < 0) stop("fork");
  if (pid == 0) {
    // Exits 0 once the terminal is the controlling one, 1 if not, 2 if the
    // session or the terminal could not be had.
    if (::setsid() < 0 || ::open(path.c_str(), O_RDWR) < 0) ::_exit(2);
    ::_exit(::open("/dev/tty", O_RDWR) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) stop("waitpid");
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return {Form::native, "a session leader's open of " + path + " made it its controlling terminal"};
  if (code == 1)
    return {Form::imitated, "a session leader's open of " + path + " left it without a controlling terminal"};
  return {Form::neither, "a session leader could not open " + path + " (exit code " + std::to_string(code) + ")"};
}

bool exists(const char* path) {
  struct stat status;
  return ::lstat(path, &status) == 0;
}

// Linux's /proc, which macOS has none of; /dev/fd, which both have, works
// either way.
Seen proc_file_system() {
  Pipe pipe;
  const std::string own = "/dev/fd/" + std::to_string(pipe.read_end->get());
  const bool dev_fd = Descriptor(::open(own.c_str(), O_RDONLY | O_CLOEXEC)).get() >= 0;
  const bool proc = exists("/proc/self") || exists("/proc/1");
  const std::string what = std::string("/proc/self ") + (proc ? "is there" : "is not there") + "; " + own +
                           (dev_fd ? " opens" : " does not open");
  if (!dev_fd) return {Form::neither, what};
  return {proc ? Form::native : Form::imitated, what};
}

// /dev/full, which neither macOS nor FreeBSD has; /dev/null works either way.
Seen dev_full() {
  const bool null = Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC)).get() >= 0;
  const bool full = exists("/dev/full");
  const std::string what = std::string("/dev/full ") + (full ? "is there" : "is not there") + "; /dev/null " +
                           (null ? "opens" : "does not open");
  if (!null) return {Form::neither, what};
  return {full ? Form::native : Form::imitated, what};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view wanted_name = argc == 2 ? argv[1] : "";
  if (wanted_name != "native" && wanted_name != "imitated") {
    std::cerr << "usage: imitation_in_force native|imitated\n";
    return 2;
  }
  const Form wanted = wanted_name == "native" ? Form::native : Form::imitated;
  const ScratchDirectory scratch;
  const std::vector<Seen> seen = {poll_of_entries_that_ask_nothing(),
                                  fopen_with_e(scratch),
                                  spawn_closing_what_is_not_open(),
                                  nofollow_on_a_link(scratch),
                                  terminal_opened_by_a_session_leader(),
                                  proc_file_system(),
                                  dev_full()};
  int differing = 0;
  for (const Seen& each : seen) {
    const char* form = each.form == Form::native ? "Linux's" : each.form == Form::imitated ? "imitated" : "neither";
    std::cout << (each.form == wanted ? "  " : "! ") << form << ": " << each.what << "\n";
    if (each.form != wanted) ++differing;
  }
  if (differing != 0) {
    std::cout << "imitation_in_force: " << differing << " of " << seen.size() << " are not "
              << (wanted == Form::native ? "Linux's" : "imitated") << "\n";
  }
  return differing == 0 ? 0 : 1;
}
