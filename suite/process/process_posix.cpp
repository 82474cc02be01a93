#include "process.h"

#include "child_registry.h"
#include "read_some.h"
#include "system_features.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if HAVE_PIDFD_OPEN
// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#endif

#include <array>
#include <map>
#if !HAVE_PIPE2
#include <mutex>
#endif

extern char** environ;

namespace native_kiv::process {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// posix_spawn reports errors by return value and leaves errno alone.
void check_spawn_call(int result, const char* what) {
  if (result != 0) throw_errno(result, what);
}

class FileActions {
 public:
  FileActions() { check_spawn_call(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // dup2 clears close-on-exec on the target, so only these three reach the child.
  void dup_to(int fd, int target) {
    check_spawn_call(posix_spawn_file_actions_adddup2(&actions_, fd, target), "posix_spawn_file_actions_adddup2");
  }
  // A descriptor the caller gave for `target`, or kClosedStream.
  void give(int fd, int target) {
    if (fd != kClosedStream) return dup_to(fd, target);
    check_spawn_call(posix_spawn_file_actions_addclose(&actions_, target), "posix_spawn_file_actions_addclose");
  }
  void change_directory(const std::filesystem::path& directory) {
    check_spawn_call(posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()),
                     "posix_spawn_file_actions_addchdir_np");
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // The test program ignores SIGPIPE, and an ignored signal stays ignored
  // across exec; the child gets every default disposition and an empty mask
  // (the program blocks the signals it waits for on a thread of its own).
  // SIGTTIN and SIGTTOU keep ours: see ChildRegistry for why they may be ignored.
  explicit SpawnAttributes(bool own_process_group) {
    check_spawn_call(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGTTIN);
    sigdelset(&defaults, SIGTTOU);
    sigset_t none;
    sigemptyset(&none);
    check_spawn_call(posix_spawnattr_setsigdefault(&attr_, &defaults), "posix_spawnattr_setsigdefault");
    check_spawn_call(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_process_group) {
      // Group 0: a new group whose id is the child's own.
      check_spawn_call(posix_spawnattr_setpgroup(&attr_, 0), "posix_spawnattr_setpgroup");
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check_spawn_call(posix_spawnattr_setflags(&attr_, flags), "posix_spawnattr_setflags");
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// "NAME=value" strings for the child: ours, with the edits applied in order.
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string> order;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    if (vars.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& edit : edits) {
    if (!edit.value) {
      vars.erase(edit.name);
      continue;
    }
    if (vars.insert_or_assign(edit.name, *edit.value).second) order.push_back(edit.name);
  }
  std::vector<std::string> result;
  for (const auto& name : order) {
    auto found = vars.find(name);
    if (found == vars.end()) continue;
    result.push_back(name + "=" + found->second);
    vars.erase(found);  // a name removed and set again is listed once
  }
  return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {-1, 0};
}

#if HAVE_PIPE2
// A pipe is close-on-exec from its birth: a spawn need wait for none.
class NoPipeBeingBorn {};
#else
// Without pipe2 a pipe is made first and marked close-on-exec after, and a
// child spawned on another thread in between would inherit both ends. Every
// pipe's birth and every spawn take this lock, so no spawn falls in between.
// Process-wide, as the descriptor table it guards.
std::mutex& pipe_births() {
  static std::mutex births;
  return births;
}

class NoPipeBeingBorn {
 private:
  std::lock_guard<std::mutex> held_{pipe_births()};
};
#endif

}  // namespace

// Both ends are close-on-exec from birth: cases spawn concurrently on several
// threads, and an end marked only afterwards could leak into another case's
// child in between, keeping that case's reads open forever.
#if HAVE_PIPE2
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return {UniqueHandle(fds[0]), UniqueHandle(fds[1])};
}
#else
Pipe make_pipe() {
  const std::lock_guard no_spawn_meanwhile(pipe_births());
  int fds[2];
  if (::pipe(fds) != 0) throw_errno(errno, "pipe");
  Pipe pipe{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_errno(errno, "fcntl");
  }
  return pipe;
}
#endif

Child Child::start(const SpawnRequest& request, const StreamHandles& streams) {
  FileActions actions;
  if (streams.in) actions.give(*streams.in, STDIN_FILENO);
  actions.give(streams.out, STDOUT_FILENO);
  actions.dup_to(streams.err, STDERR_FILENO);
  if (request.working_directory) actions.change_directory(*request.working_directory);
  SpawnAttributes attributes(request.own_process_group);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(request.env_edits);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  const ProcessId pid = ChildRegistry::spawn_registered([&] {
    [[maybe_unused]] const NoPipeBeingBorn no_pipe_half_made;
    pid_t spawned = -1;
    check_spawn_call(
        ::posix_spawn(&spawned, request.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()),
        "posix_spawn");
    return spawned;
  });
  return Child(pid, OsState{.leads_group = request.own_process_group});
}

std::optional<ExitStatus> Child::wait_with(bool block) {
  if (pid_ == kNoProcess) return reaped_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) throw_errno(errno, "waitpid");
  if (result == 0) return std::nullopt;
  return reaped(decode_wait_status(status));
}

void Child::kill() {
  if (pid_ == kNoProcess) return;
  // Until it is reaped the child's id, and so its group's, cannot be reused;
  // signalling a child that has exited (a zombie) succeeds.
  // The child itself as well: it may have left its group, which lives on.
  if (os_.leads_group && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) throw_errno(errno, "kill");
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) throw_errno(errno, "kill");
}

void Child::send_signal(int signal) {
  if (pid_ == kNoProcess) return;
  if (::kill(pid_, signal) != 0 && errno != ESRCH) throw_errno(errno, "kill");
}

void Child::release() noexcept {
  // Left in the program's registry, which ends it when the program ends.
  pid_ = kNoProcess;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

namespace {

// Reads what is available into `sink`, a chunk at a time. Returns false once
// the stream is done (end of stream or a read error, recorded in `error`).
template <class Sink>
bool read_available_into(int fd, Sink&& sink, std::error_code& error) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ReadStep step = read_some(fd, chunk);
    if (step.size > 0) {
      sink(std::string_view(chunk.data(), step.size));
      if (step.size < chunk.size()) return true;
      continue;
    }
    if (step.error == std::errc::resource_unavailable_try_again) return true;
    error = step.error;
    return false;
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A descriptor that becomes readable when the child exits (a pidfd, born
// close-on-exec); invalid where the system has none (a kernel before Linux
// 5.3, other systems), and the pump then looks for the exit at an interval.
UniqueHandle exit_watch([[maybe_unused]] const Child& child) {
#if HAVE_PIDFD_OPEN
  return UniqueHandle(::pidfd_open(child.pid(), 0));
#else
  return UniqueHandle();
#endif
}

// How often a pump without an exit watch looks whether its child has exited:
// a process the child left behind holding its output keeps it open for as
// long as it lives, which can be a moment only.
constexpr int kExitLookIntervalMs = 10;

// Whether the child has exited, leaving it to be reaped by its owner.
bool has_exited(ProcessId pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  // With WNOHANG and nothing to report, waitid leaves si_pid zero.
  return info.si_pid == pid;
}

// One output pipe of the child and the sink its bytes go to.
struct Output {
  UniqueHandle& pipe;
  OutputSink& sink;

  // Hands what the pipe holds now to the sink. At the end of the stream
  // (or a read error, after which nothing more would come) closes the pipe
  // and ends the sink; returns whether the stream is still open.
  bool drain() {
    std::error_code error;
    if (read_available_into(
            pipe.get(), [this](std::string_view bytes) { sink.take(bytes); }, error))
      return true;
    pipe.reset();
    sink.end(error);
    return false;
  }
};

// The child has exited, so its own ends of the pipes are closed: a stream
// that does not report its end once drained is held by something it left.
bool still_open_after_exit(std::array<Output, 2>& outputs) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (Output& output : outputs) {
    if (output.pipe && output.drain()) fds[count++] = pollfd{output.pipe.get(), POLLIN, 0};
  }
  if (count == 0) return false;
  while (::poll(fds.data(), count, 0) < 0 && errno == EINTR) {
  }
  for (nfds_t i = 0; i < count; ++i) {
    if ((fds[i].revents & POLLHUP) == 0) return true;
  }
  return false;
}

}  // namespace

void Pump::start() {
  UniqueHandle& in = child_.stdin_pipe();
  if (in) set_nonblocking(in.get());
  // Non-blocking reads: a read that waited for more output could leave the
  // child stuck on a full input pipe that we would no longer be feeding.
  for (UniqueHandle* pipe : {&child_.stdout_pipe(), &child_.stderr_pipe()}) {
    if (*pipe) set_nonblocking(pipe->get());
  }
  const bool reading = child_.stdout_pipe() || child_.stderr_pipe();
  if (reading && child_.pid() != kNoProcess) {
    exited_ = exit_watch(child_);
    exit_to_look_for_ = !exited_;
  }
}

void Pump::serve(int timeout_ms) {
  UniqueHandle& in = child_.stdin_pipe();
  std::array<Output, 2> outputs{Output{child_.stdout_pipe(), out_}, Output{child_.stderr_pipe(), err_}};
  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  auto watch = [&](const UniqueHandle& fd, short events) {
    if (fd) fds[count++] = pollfd{fd.get(), events, 0};
  };
  watch(in, POLLOUT);
  for (const Output& output : outputs) watch(output.pipe, POLLIN);
  watch(exited_, POLLIN);
  if (exit_to_look_for_ && (timeout_ms < 0 || timeout_ms > kExitLookIntervalMs)) timeout_ms = kExitLookIntervalMs;
  if (::poll(fds.data(), count, timeout_ms) < 0) {
    if (errno == EINTR) return;
    throw_errno(errno, "poll");
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    if (in && fd == in.get()) {
      ssize_t n = ::write(fd, pending_.data(), pending_.size());
      if (n > 0) pending_.remove_prefix(static_cast<std::size_t>(n));
      // The child may stop reading at any time; what it did not take is dropped.
      bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (pending_.empty() || failed) in.reset();
    } else if (exited_ && fd == exited_.get()) {
      held_open_after_exit_ = still_open_after_exit(outputs);
      exited_.reset();
    } else {
      for (Output& output : outputs) {
        if (output.pipe && fd == output.pipe.get()) output.drain();
      }
    }
  }
  if (exit_to_look_for_ && child_.pid() != kNoProcess && has_exited(child_.pid())) {
    held_open_after_exit_ = still_open_after_exit(outputs);
    exit_to_look_for_ = false;
  }
}

std::string read_available(const UniqueHandle& pipe) {
  std::string bytes;
  if (!pipe) return bytes;
  set_nonblocking(pipe.get());
  std::error_code ignored;
  read_available_into(
      pipe.get(), [&bytes](std::string_view chunk) { bytes.append(chunk); }, ignored);
  return bytes;
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace native_kiv::process
