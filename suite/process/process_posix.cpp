#include "process.h"

#include "child_registry.h"
#include "environment.h"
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
#include <utility>
#if !HAVE_PIPE2
#include <mutex>
#endif

extern char** environ;

// A child is started by posix_spawn where the system can tell it to give the
// child only its three standard streams; elsewhere by fork and exec, which
// close the rest themselves. Either way a descriptor another part of the
// program opened without close-on-exec (GoogleTest's result socket, say)
// reaches no child.
#define START_BY_POSIX_SPAWN (HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT || HAVE_POSIX_SPAWN_ADDCLOSEFROM)

namespace native_kiv::process {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

#if START_BY_POSIX_SPAWN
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
#if !HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT
    // One not open here is closed in the child already; XNU fails the whole
    // spawn with EBADF on a close action for it. (With CLOEXEC_DEFAULT every
    // descriptor not given goes anyway.)
    if (::fcntl(target, F_GETFD) == -1) return;
    check_spawn_call(posix_spawn_file_actions_addclose(&actions_, target), "posix_spawn_file_actions_addclose");
#endif
  }
  // Our own descriptor `fd`, which the child shares as it stands.
  void share(int fd) {
#if HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT
    check_spawn_call(posix_spawn_file_actions_addinherit_np(&actions_, fd), "posix_spawn_file_actions_addinherit_np");
#else
    static_cast<void>(fd);  // inherited unless it is close-on-exec
#endif
  }
#if HAVE_POSIX_SPAWN_ADDCLOSEFROM
  // Every descriptor from `first` on is closed in the child, whatever its
  // flag: one another part of the program opened without close-on-exec
  // (GoogleTest's result socket, say) reaches no child of ours.
  void close_from(int first) {
    check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&actions_, first),
                     "posix_spawn_file_actions_addclosefrom_np");
  }
#endif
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
  SpawnAttributes() {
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
#if HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT
    // The child inherits what the file actions give it and nothing else.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // Group 0: a new group whose id is the child's own.
    check_spawn_call(posix_spawnattr_setpgroup(&attr_, 0), "posix_spawnattr_setpgroup");
    flags |= POSIX_SPAWN_SETPGROUP;
    check_spawn_call(posix_spawnattr_setflags(&attr_, flags), "posix_spawnattr_setflags");
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};
#endif

// "NAME=value" strings for the child: ours, edited (see edited_environment).
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
  std::vector<EnvVariable> ours;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    ours.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  std::vector<EnvChange> changes;
  changes.reserve(edits.size());
  for (const EnvEdit& edit : edits) changes.push_back({edit.name, edit.value});
  std::vector<std::string> entries;
  for (EnvVariable& var : edited_environment(std::move(ours), changes)) {
    entries.push_back(std::move(var.name).append("=").append(var.value));
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The exit waitid reports of a child.
ExitStatus decode_exit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {-1, info.si_status};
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

bool same_env_name(EnvStringView a, EnvStringView b) { return a == b; }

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

namespace {

// What a child is started with, all made before it starts: between fork and
// exec only calls safe in a signal handler may be made.
struct Launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  // nullopt: the child shares our standard input.
  std::optional<int> in;
  int out;
  int err;
  // nullptr: ours.
  const char* working_directory;
};

#if START_BY_POSIX_SPAWN
pid_t start_process(const Launch& launch) {
  FileActions actions;
  if (launch.in) {
    actions.give(*launch.in, STDIN_FILENO);
  } else {
    actions.share(STDIN_FILENO);
  }
  actions.give(launch.out, STDOUT_FILENO);
  actions.dup_to(launch.err, STDERR_FILENO);
#if !HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT
  actions.close_from(STDERR_FILENO + 1);
#endif
  if (launch.working_directory != nullptr) actions.change_directory(launch.working_directory);
  const SpawnAttributes attributes;
  [[maybe_unused]] const NoPipeBeingBorn no_pipe_half_made;
  pid_t spawned = -1;
  check_spawn_call(::posix_spawn(&spawned, launch.program, actions.get(), attributes.get(), launch.argv, launch.envp),
                   "posix_spawn");
  return spawned;
}
#else
// Above every signal number the systems use (Linux 64, FreeBSD 128).
constexpr int kSignalsBelow = 129;

// `fd` as the child's `target`; kClosedStream closes it. Signal-safe.
bool place(int fd, int target) noexcept {
  if (fd == kClosedStream) {
    ::close(target);  // one not open is closed already
    return true;
  }
  // dup2 onto itself would leave close-on-exec set.
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Every descriptor number this process may have open, one poll entry each,
// made before the fork for the child to close what it finds open.
using DescriptorTable = std::vector<pollfd>;

DescriptorTable descriptor_table() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return DescriptorTable(limit > 0 ? static_cast<std::size_t>(limit) : 0);
}

// Closes every descriptor above the standard streams but `keep`. Signal-safe.
void close_the_rest(int keep, [[maybe_unused]] DescriptorTable& table) noexcept {
#if HAVE_CLOSEFROM
  for (int fd = STDERR_FILENO + 1; fd < keep; ++fd) ::close(fd);
  ::closefrom(keep + 1);
#else
  // One poll tells the open ones (POLLNVAL marks each closed one; an entry
  // asks for an event, as macOS reports no other), and only those are
  // closed: a close for each of tens of thousands of numbers costs a child
  // milliseconds. Where poll refuses, every number is closed.
  for (std::size_t fd = 0; fd < table.size(); ++fd) table[fd] = pollfd{static_cast<int>(fd), POLLIN, 0};
  const bool polled = ::poll(table.data(), static_cast<nfds_t>(table.size()), 0) >= 0;
  for (const pollfd& entry : table) {
    const bool open = !polled || (entry.revents & POLLNVAL) == 0;
    if (entry.fd > STDERR_FILENO && entry.fd != keep && open) ::close(entry.fd);
  }
#endif
}

// Ends a child whose start by fork failed before its exec, the errno of the
// step that failed written to `report`. Signal-safe.
[[noreturn]] void report_and_exit(int report) noexcept {
  const int error = errno;
  // Nothing more can be done about a report that cannot be written.
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's half of a start by fork, up to its exec: only calls safe in a
// signal handler. What posix_spawn's attributes and file actions do, done by
// hand (dispositions and mask, its group, its streams and directory), and
// every other descriptor closed.
[[noreturn]] void become(const Launch& launch, int report, DescriptorTable& descriptors) noexcept {
  if (report <= STDERR_FILENO) report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (::setpgid(0, 0) != 0) report_and_exit(report);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int signal = 1; signal < kSignalsBelow; ++signal) {
    // SIGTTIN and SIGTTOU keep ours: see ChildRegistry. A number that is no
    // signal here fails, and is no concern.
    if (signal != SIGTTIN && signal != SIGTTOU) ::sigaction(signal, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) report_and_exit(report);
  if (launch.in && !place(*launch.in, STDIN_FILENO)) report_and_exit(report);
  if (!place(launch.out, STDOUT_FILENO) || !place(launch.err, STDERR_FILENO)) report_and_exit(report);
  if (launch.working_directory != nullptr && ::chdir(launch.working_directory) != 0) report_and_exit(report);
  close_the_rest(report, descriptors);
  ::execve(launch.program, launch.argv, launch.envp);
  report_and_exit(report);
}

pid_t start_process(const Launch& launch) {
  DescriptorTable descriptors = descriptor_table();
  // Written only when the child fails before its exec, which closes it.
  Pipe report = make_pipe();
  pid_t pid = -1;
  {
    [[maybe_unused]] const NoPipeBeingBorn no_pipe_half_made;
    pid = ::fork();
  }
  if (pid < 0) throw_errno(errno, "fork");
  if (pid == 0) become(launch, report.write.get(), descriptors);
  report.write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != sizeof error) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw_errno(error, "execve");
}
#endif

}  // namespace

Child Child::start(const SpawnRequest& request, const StreamHandles& streams) {
  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(request.env_edits);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);
  const Launch launch{
      .program = request.program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .in = streams.in,
      .out = streams.out,
      .err = streams.err,
      .working_directory = request.working_directory ? request.working_directory->c_str() : nullptr,
  };
  const ProcessId pid = ChildRegistry::spawn_registered([&] { return start_process(launch); });
  return Child(pid, OsState{});
}

std::optional<ExitStatus> Child::wait_with(bool block) {
  if (pid_ == kNoProcess) return reaped_;
  // Read, not reaped: see OsState::exited.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) throw_errno(errno, "waitid");
  }
  // With WNOHANG and nothing to report, waitid leaves si_pid zero.
  if (info.si_pid != pid_) return std::nullopt;
  os_.exited = std::exchange(pid_, kNoProcess);
  reaped_ = decode_exit(info);
  return reaped_;
}

void Child::let_go_of_exited() noexcept {
  if (os_.exited == kNoProcess) return;
  ChildRegistry::end_group_of_exited(std::exchange(os_.exited, kNoProcess));
}

void Child::kill() {
  if (pid_ == kNoProcess) return;
  // Until it is reaped the child's id, and so its group's, cannot be reused;
  // signalling a child that has exited (a zombie) succeeds.
  // The child itself as well: it may have left its group, which lives on.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) throw_errno(errno, "kill");
  kill_alone();
}

void Child::kill_alone() { send_signal(SIGKILL); }

void Child::send_signal(int signal) {
  if (pid_ == kNoProcess) return;
  if (::kill(pid_, signal) != 0 && errno != ESRCH) throw_errno(errno, "kill");
}

void Child::release() noexcept {
  // Left in the program's registry, which ends it when the program ends.
  let_go_of_exited();
  pid_ = kNoProcess;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

namespace {

// Reads what is available into `sink`, a chunk at a time. Returns false once
// the stream is done (end of stream or a read error, recorded in `error`).
bool read_available_into(int fd, OutputSink& sink, std::error_code& error) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ReadStep step = read_some(fd, chunk);
    if (step.size > 0) {
      sink.take(std::string_view(chunk.data(), step.size));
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
    if (read_available_into(pipe.get(), sink, error)) return true;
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
    watched_ = child_.pid();
  }
  Pipe wake = make_pipe();
  wake_read_ = std::move(wake.read);
  wake_write_ = std::move(wake.write);
}

void Pump::stop() noexcept {
  stopped_ = true;
  const char wake = 0;
  // One byte is enough, and stays unread: every later wait returns at once.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_.get(), &wake, 1);
}

void Pump::serve(int timeout_ms) {
  UniqueHandle& in = child_.stdin_pipe();
  std::array<Output, 2> outputs{Output{child_.stdout_pipe(), out_}, Output{child_.stderr_pipe(), err_}};
  // Standard input, the two outputs, the exit watch and the wake.
  std::array<pollfd, 5> fds{};
  nfds_t count = 0;
  auto watch = [&](const UniqueHandle& fd, short events) {
    if (fd) fds[count++] = pollfd{fd.get(), events, 0};
  };
  watch(in, POLLOUT);
  for (const Output& output : outputs) watch(output.pipe, POLLIN);
  watch(exited_, POLLIN);
  watch(wake_read_, POLLIN);
  if (exit_to_look_for_ && (timeout_ms < 0 || timeout_ms > kExitLookIntervalMs)) timeout_ms = kExitLookIntervalMs;
  if (::poll(fds.data(), count, timeout_ms) < 0) {
    if (errno == EINTR) return;
    throw_errno(errno, "poll");
  }
  if (stopped_) return;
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
  if (exit_to_look_for_ && has_exited(watched_)) {
    held_open_after_exit_ = still_open_after_exit(outputs);
    exit_to_look_for_ = false;
  }
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace native_kiv::process
