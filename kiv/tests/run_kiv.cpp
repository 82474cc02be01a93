#include "run_kiv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kiv::test_support {
namespace {

[[noreturn]] void throw_errno(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Owns the spawn attribute objects for the one call that needs them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::vector<std::string> sandbox_environment(const Sandbox& sandbox, const RunOptions& options) {
  const auto overridden = [&options](std::string_view entry) {
    for (std::string_view name : {"HOME=", "VSK_HOME=", "USERPROFILE=", "KIV_SESSION_ID="}) {
      if (entry.starts_with(name)) return true;
    }
    for (const auto& [name, value] : options.env) {
      if (entry.starts_with(name + "=")) return true;
    }
    for (const auto& name : options.unset) {
      if (entry.starts_with(name + "=")) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) env.emplace_back(*entry);
  }
  const auto set = [&](const std::string& name, const std::string& value) {
    const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& e) { return e.first == name; });
    if (!replaced && std::find(options.unset.begin(), options.unset.end(), name) == options.unset.end()) {
      env.push_back(name + "=" + value);
    }
  };
  set("HOME", sandbox.home().string());
  set("USERPROFILE", sandbox.home().string());
  set("VSK_HOME", sandbox.store().string());
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/kiv-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  home_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

void write_perch(const Sandbox& sandbox, const std::string& id, const std::string& info_json) {
  const auto dir = sandbox.perch(id);
  std::filesystem::create_directories(dir / "inbox");
  std::ofstream(dir / "ready", std::ios::binary).flush();
  std::ofstream info(dir / "info.json", std::ios::binary);
  info << info_json;
  if (!info.flush()) throw std::runtime_error("cannot write " + (dir / "info.json").string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return info.st_mode & 07777;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const RunOptions& options)
    : input_(options.input) {
  // Writing to a child that has exited must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  const auto set_nonblocking = [](const UniqueFd& fd) {
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno("fcntl");
  };
  if (options.nonblocking_stdin) set_nonblocking(in_read);
  if (options.nonblocking_stdout) set_nonblocking(out_write);
  if (options.stdout_reader_gone) out_read.reset();
  UniqueFd stdout_file;
  if (options.stdout_file) {
    stdout_file = UniqueFd(::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!stdout_file) throw_errno("open");
    out_read.reset();
  }

  SpawnSetup setup;
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&setup.actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, stdout_file ? stdout_file.get() : out_write.get(), STDOUT_FILENO);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int error = ::posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (error != 0) throw_errno("posix_spawn", error);

  if (::fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno("fcntl");
  in_fd_ = std::move(in_write);
  out_fd_ = std::move(out_read);
  err_fd_ = std::move(err_read);
  if (input_.empty()) in_fd_.reset();
}

Child::~Child() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void Child::pump_once(int timeout_ms) {
  std::array<pollfd, 3> fds{};
  std::array<UniqueFd*, 3> owners{};
  nfds_t count = 0;
  for (UniqueFd* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (!*fd) continue;
    fds[count] = pollfd{fd->get(), static_cast<short>(fd == &in_fd_ ? POLLOUT : POLLIN), 0};
    owners[count++] = fd;
  }
  if (count == 0) return;
  if (::poll(fds.data(), count, timeout_ms) < 0) {
    if (errno == EINTR) return;
    throw_errno("poll");
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    UniqueFd& fd = *owners[i];
    if (&fd == &in_fd_) {
      const ssize_t sent = ::write(fd.get(), input_.data() + input_sent_, input_.size() - input_sent_);
      if (sent > 0) input_sent_ += static_cast<std::size_t>(sent);
      // A child that stopped reading (EPIPE) simply gets no more input.
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || input_sent_ == input_.size()) fd.reset();
      continue;
    }
    std::array<char, 65536> chunk{};
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got > 0) {
      (&fd == &out_fd_ ? out_ : err_).append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }
}

bool Child::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && streams_open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pump_once(static_cast<int>(left.count()));
  }
  return done();
}

bool Child::await_err(std::string_view token, std::chrono::milliseconds bound) {
  return pump_until([&] { return err_.find(token) != std::string::npos; }, bound);
}

void Child::kill(int signal) const { ::kill(pid_, signal); }

bool Child::ended() {
  if (reaped_) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

RunResult Child::finish() {
  while (streams_open()) pump_once(-1);
  in_fd_.reset();
  int status = status_;
  while (!reaped_ && ::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  reaped_ = true;
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out_, err_};
}

std::filesystem::path kiv_binary() { return KIV_BINARY; }

std::unique_ptr<Child> start_kiv(const Sandbox& sandbox, const std::vector<std::string>& args,
                                 const RunOptions& options) {
  return std::make_unique<Child>(kiv_binary(), args, sandbox_environment(sandbox, options), options);
}

RunResult run_kiv(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options) {
  return start_kiv(sandbox, args, options)->finish();
}

RunResult run_kiv_within(const Sandbox& sandbox, const std::vector<std::string>& args, std::chrono::milliseconds bound,
                         const RunOptions& options) {
  const auto child = start_kiv(sandbox, args, options);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The streams close when the child ends (or closes them); a child that
  // holds them open past the bound is killed.
  child->pump_until([] { return false; }, bound);
  while (!child->ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!child->ended()) child->kill(SIGKILL);
  return child->finish();
}

}  // namespace kiv::test_support
