#include "run_kiv.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "diagnostics.h"
#include "file_io.h"

namespace kiv::test_support {
namespace {

namespace process = native_kiv::process;

#ifdef _WIN32
void set_nonblocking(const process::UniqueHandle&) {
  throw std::logic_error("Windows' anonymous pipes have no non-blocking mode");
}

process::UniqueHandle open_for_writing(const std::filesystem::path& path) {
  // Not inheritable: the child gets the process layer's copy.
  process::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), utf8_of(path));
  return file;
}
#else
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void set_nonblocking(const process::UniqueHandle& fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno("fcntl");
}

process::UniqueHandle open_for_writing(const std::filesystem::path& path) {
  process::UniqueHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) throw_errno("open");
  return file;
}
#endif

// Starts `program` with its standard streams as `options` asks. Where the
// process layer's own pipes will not do, the descriptors are made here: the
// child gets a copy, and of a pipe whose output we read or whose input we
// feed, the CapturedProcess holds our end for the pump to serve.
process::Child spawn_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::vector<process::EnvEdit> env, const RunOptions& options) {
  // Writing to a child that has exited must fail with EPIPE, not kill us.
  process::ignore_broken_pipe_signal();
  process::SpawnRequest request{.program = utf8_of(program), .args = args, .env_edits = std::move(env)};
  request.working_directory = options.working_directory;

  process::UniqueHandle stdin_given, stdin_ours, stdout_given, stdout_ours;
  if (options.close_stdin) {
    request.stdin_from = process::kClosedStream;
  } else if (options.nonblocking_stdin) {
    process::Pipe pipe = process::make_pipe();
    set_nonblocking(pipe.read);
    stdin_given = std::move(pipe.read);
    stdin_ours = std::move(pipe.write);
    request.stdin_from = stdin_given.get();
  }
  if (options.stdout_file) {
    stdout_given = open_for_writing(*options.stdout_file);
  } else if (options.stdout_reader_gone || options.nonblocking_stdout) {
    process::Pipe pipe = process::make_pipe();
    if (options.nonblocking_stdout) set_nonblocking(pipe.write);
    stdout_given = std::move(pipe.write);
    // Otherwise the reading end closes here, before the start.
    if (!options.stdout_reader_gone) stdout_ours = std::move(pipe.read);
  }
  if (stdout_given) request.stdout_to = stdout_given.get();

  process::Child child = process::Child::spawn(request);
  if (stdin_ours) child.stdin_pipe() = std::move(stdin_ours);
  if (stdout_ours) child.stdout_pipe() = std::move(stdout_ours);
  return child;
}

// The sandbox's home and store in place of ours; no session of ours.
std::vector<process::EnvEdit> sandbox_environment(const Sandbox& sandbox, const RunOptions& options) {
  std::vector<process::EnvEdit> edits{{"KIV_SESSION_ID", std::nullopt},
                                      {"HOME", utf8_of(sandbox.home())},
                                      {"USERPROFILE", utf8_of(sandbox.home())},
                                      {"VSK_HOME", utf8_of(sandbox.store())}};
  for (const auto& name : options.unset) edits.push_back({name, std::nullopt});
  for (const auto& [name, value] : options.env) edits.push_back({name, value});
  return edits;
}

}  // namespace

#ifdef _WIN32
// Windows has no mkdtemp: a random name in the temporary folder, made with
// a call that fails rather than take a directory that exists.
Sandbox::Sandbox() {
  std::mt19937_64 random(std::random_device{}());
  for (;;) {
    home_ = std::filesystem::temp_directory_path() / ("kiv-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(home_)) return;
  }
}
#else
Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/kiv-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  home_ = pattern;
}
#endif

#ifdef _WIN32
Sandbox::~Sandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}
#else
// Not std::filesystem::remove_all: libc++ before 18 gives up on a symbolic
// link that the system refuses to open with EMLINK rather than ELOOP
// (FreeBSD), and the hostile-store tests plant links. nftw's physical walk
// unlinks links and never follows one; what it cannot remove stays.
Sandbox::~Sandbox() {
  const auto remove_entry = [](const char* path, const struct stat*, int, struct FTW*) {
    (void)std::remove(path);
    return 0;
  };
  (void)::nftw(home_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
#endif

void write_perch(const Sandbox& sandbox, const std::string& id, const std::string& info_json) {
  const auto dir = sandbox.perch(id);
  std::filesystem::create_directories(dir / "inbox");
  std::ofstream(dir / "ready", std::ios::binary).flush();
  std::ofstream info(dir / "info.json", std::ios::binary);
  info << info_json;
  if (!info.flush()) throw std::runtime_error("cannot write " + utf8_of(dir / "info.json"));
}

std::string read_file(const std::filesystem::path& path) {
  // Larger than any file a test writes (a registry past the tool's 1 MiB cap among them).
  constexpr std::size_t kLargestRead = std::size_t{64} << 20;
  try {
    return read_small_file(kByPath, utf8_of(path), kLargestRead, Links::follow).value_or("");
  } catch (const Failure&) {
    return {};
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(utf8_of(entry.path().filename()));
  return names;
}

#ifndef _WIN32
mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return info.st_mode & 07777;
}
#endif

CapturedProcess::CapturedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::vector<native_kiv::process::EnvEdit> env, const RunOptions& options)
    : child_(spawn_with(program, args, std::move(env), options)),
      input_(options.input),
      pump_(child_, input_, out_sink_, err_sink_) {}

bool CapturedProcess::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return pump_.until(done, std::chrono::steady_clock::now() + bound);
}

bool CapturedProcess::await_err(std::string_view token, std::chrono::milliseconds bound) {
  return pump_until([&] { return err_.find(token) != std::string::npos; }, bound);
}

bool CapturedProcess::await_end_unread(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

CapturedRun CapturedProcess::finish() {
  CapturedRun run;
  run.held_open_after_exit = pump_.to_end();
  run.status = child_.wait();
  run.out = out_;
  run.err = err_;
  run.out_error = out_error_;
  run.err_error = err_error_;
  return run;
}

std::filesystem::path kiv_binary() { return KIV_BINARY; }

std::unique_ptr<CapturedProcess> start_kiv(const Sandbox& sandbox, const std::vector<std::string>& args,
                                           const RunOptions& options) {
  return start_in_sandbox(sandbox, kiv_binary(), args, options);
}

std::unique_ptr<CapturedProcess> start_in_sandbox(const Sandbox& sandbox, const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const RunOptions& options) {
  return std::make_unique<CapturedProcess>(program, args, sandbox_environment(sandbox, options), options);
}

bool inbox_emptied(const Sandbox& sandbox, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::is_empty(sandbox.perch(id) / "inbox")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PausePoint::PausePoint(const Sandbox& sandbox, std::string name)
    : name_(std::move(name)), flag_(sandbox.home() / ("paused-at-" + name_)) {}

RunOptions PausePoint::options(RunOptions base) const {
  base.env.emplace_back("KIV_PAUSE_AT", name_);
  base.env.emplace_back("KIV_PAUSE_FILE", utf8_of(flag_));
  return base;
}

bool PausePoint::await_reached(CapturedProcess& paused, std::chrono::milliseconds bound) {
  // Pumping meanwhile keeps the command from blocking on a full pipe before
  // it gets there; in short slices, since the flag's coming is no output to
  // wake the pump.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto reached = [this] { return std::filesystem::exists(flag_); };
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    if (!paused.pump_until(reached, std::chrono::milliseconds(10)) && paused.ended()) break;
  }
  return reached();
}

void PausePoint::release() {
  // On Windows a file is not deleted while anyone has it open, and the held
  // command looks at it every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::error_code error;
    std::filesystem::remove(flag_, error);
    if (!error) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::system_error(error, "cannot release pause point " + name_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::unique_ptr<CapturedProcess> start_paused_kiv(const Sandbox& sandbox, const std::vector<std::string>& args,
                                                  const PausePoint& pause, const RunOptions& options) {
  const RunOptions paused = pause.options(options);
  return std::make_unique<CapturedProcess>(KIV_PAUSED_BINARY, args, sandbox_environment(sandbox, paused), paused);
}

CapturedRun run_kiv(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options) {
  return start_kiv(sandbox, args, options)->finish();
}

CapturedRun run_kiv_within(const Sandbox& sandbox, const std::vector<std::string>& args,
                           std::chrono::milliseconds bound, const RunOptions& options) {
  return run_in_sandbox_within(sandbox, kiv_binary(), args, bound, options);
}

CapturedRun run_in_sandbox_within(const Sandbox& sandbox, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, std::chrono::milliseconds bound,
                                  const RunOptions& options) {
  const auto child = start_in_sandbox(sandbox, program, args, options);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The streams close when the child ends (or closes them); a child that
  // holds them open past the bound is killed.
  child->pump_until([] { return false; }, bound);
  while (!child->ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!child->ended()) child->kill_outright();
  return child->finish();
}

}  // namespace kiv::test_support
