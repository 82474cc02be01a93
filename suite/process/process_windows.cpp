#include "process.h"

#include "child_registry.h"
#include "environment.h"
#include "io_thread_windows.h"
#include "last_error_windows.h"
#include "read_some.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace native_kiv::process {

namespace {

// Our strings are UTF-8; the system's wide calls take UTF-16, and the
// narrow ones would read our bytes in the ANSI code page instead.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length == 0) throw_last_error("MultiByteToWideChar");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

// Appends `arg` so that the child's CommandLineToArgvW (and its C runtime,
// which splits the same way) gives it back verbatim: quoted when it is
// empty or holds a blank or a quote; backslashes are literal except before
// a quote, so those, and the ones before the closing quote, are doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// The program is quoted whole: the first word of a command line is split
// at quotes alone, with no backslash rules, and a path cannot hold a quote.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) {
    line.push_back(L' ');
    append_quoted(line, to_wide(arg));
  }
  return line;
}

// The child's environment block: ours, edited (see edited_environment), as
// "NAME=value" strings each ended by a NUL, and a NUL after the last.
std::wstring child_environment(const std::vector<EnvEdit>& edits) {
  std::vector<EnvVariable> ours;
  {
    const std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                             &FreeEnvironmentStringsW);
    if (!block) throw_last_error("GetEnvironmentStringsW");
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names such as "=C:" (a drive's current directory) begin with '='.
      const std::size_t eq = text.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      ours.push_back({std::wstring(text.substr(0, eq)), std::wstring(text.substr(eq + 1))});
    }
  }
  std::vector<EnvChange> changes;
  changes.reserve(edits.size());
  for (const EnvEdit& edit : edits) {
    changes.push_back({to_wide(edit.name), edit.value ? std::optional(to_wide(*edit.value)) : std::nullopt});
  }
  std::wstring block;
  for (const EnvVariable& var : edited_environment(std::move(ours), changes)) {
    block.append(var.name).append(L"=").append(var.value).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A copy of `handle` that a child may inherit: ours are never inheritable,
// so that a child started on another thread meanwhile cannot get them.
UniqueHandle inheritable_copy(NativeHandle handle) {
  // None to copy: kClosedStream, or a standard stream we were not given.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    throw_last_error("DuplicateHandle");
  }
  return UniqueHandle(copy);
}

UniqueHandle copy_of(NativeHandle handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    throw_last_error("DuplicateHandle");
  }
  return UniqueHandle(copy);
}

// The attribute that limits what a child inherits to the handles listed,
// whatever else in this process happens to be inheritable at the time.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last_error("InitializeProcThreadAttributeList");
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      throw_last_error("UpdateProcThreadAttribute");
    }
  }
  ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that terminates its processes when its last handle is closed: if
// this program ends without ending them (it crashed, say), the system does.
UniqueHandle make_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last_error("SetInformationJobObject");
  }
  return job;
}

bool has_ended(NativeHandle process) noexcept { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Terminating a process that has already ended is not an error.
void terminate(NativeHandle process) {
  if (TerminateProcess(process, 1)) return;
  const DWORD error = GetLastError();
  if (!has_ended(process)) throw_error(error, "TerminateProcess");
}

}  // namespace

bool same_env_name(EnvStringView a, EnvStringView b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Both ends are not inheritable from birth: cases spawn concurrently on
// several threads, and an end inherited by another case's child would keep
// that case's reads open forever.
Pipe make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 65536)) throw_last_error("CreatePipe");
  return {UniqueHandle(read), UniqueHandle(write)};
}

Child Child::start(const SpawnRequest& request, const StreamHandles& streams) {
  const NativeHandle given_in = streams.in.value_or(GetStdHandle(STD_INPUT_HANDLE));
  // The child's own copies, closed here once it has started.
  const UniqueHandle child_in = inheritable_copy(given_in);
  const UniqueHandle child_out = inheritable_copy(streams.out);
  const UniqueHandle child_err = inheritable_copy(streams.err);
  std::vector<HANDLE> inherited;
  for (const UniqueHandle* handle : {&child_in, &child_out, &child_err}) {
    if (*handle) inherited.push_back(handle->get());
  }
  const InheritOnly inherit_only(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = inherit_only.get();

  std::filesystem::path program(to_wide(request.program));
  if (program.is_relative() && request.working_directory) program = *request.working_directory / program;
  const std::wstring application = program.wstring();
  std::wstring line = command_line(to_wide(request.program), request.args);
  std::wstring environment = child_environment(request.env_edits);
  const std::wstring directory = request.working_directory ? request.working_directory->wstring() : std::wstring();

  // Detached: the child has no console, so a Ctrl-C at ours does not reach
  // it, as a POSIX terminal's does not reach a group of its own; unless it
  // asks for one of its own. Suspended until it is in its job, so that
  // nothing it starts escapes the job.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                      (request.own_console ? CREATE_NEW_CONSOLE : DETACHED_PROCESS);
  OsState os;
  const ProcessId pid = ChildRegistry::spawn_registered([&] {
    os.job = make_job();
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &started)) {
      throw_last_error("CreateProcessW");
    }
    os.process.reset(started.hProcess);
    const UniqueHandle thread(started.hThread);
    try {
      if (!AssignProcessToJobObject(os.job.get(), os.process.get())) throw_last_error("AssignProcessToJobObject");
      ChildRegistry::Entry entry{static_cast<ProcessId>(started.dwProcessId), copy_of(os.process.get()),
                                 copy_of(os.job.get())};
      if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) throw_last_error("ResumeThread");
      return entry;
    } catch (...) {
      TerminateProcess(os.process.get(), 1);
      throw;
    }
  });
  return Child(pid, std::move(os));
}

std::optional<ExitStatus> Child::wait_with(bool block) {
  if (pid_ == kNoProcess) return reaped_;
  const DWORD waited = WaitForSingleObject(os_.process.get(), block ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) throw_last_error("WaitForSingleObject");
  DWORD code = 0;
  if (!GetExitCodeProcess(os_.process.get(), &code)) throw_last_error("GetExitCodeProcess");
  // The job stays: what the child left in it is ended with it, at the
  // latest when this Child goes (or, with a registry, when the program ends).
  os_.process.reset();
  ChildRegistry::forget(std::exchange(pid_, kNoProcess));
  reaped_ = {static_cast<int>(code), 0};
  return reaped_;
}

void Child::kill() {
  if (pid_ == kNoProcess) return;
  // The child cannot leave its job, so the job's end is the child's too.
  if (!TerminateJobObject(os_.job.get(), 1)) throw_last_error("TerminateJobObject");
}

void Child::kill_alone() {
  if (pid_ == kNoProcess) return;
  terminate(os_.process.get());
}

// No signals between processes here: see process.h.
void Child::send_signal(int) { kill_alone(); }

// A child here is reaped when its exit is read; what it left in its job is
// ended when the job's last handle goes (the registry's, when there is one).
void Child::let_go_of_exited() noexcept {}

void Child::release() noexcept {
  // Left in the program's registry, which ends it when the program ends.
  pid_ = kNoProcess;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  os_.process.reset();
  if (os_.job && !ChildRegistry::keeps_children()) {
    // Nobody else holds the job: closing it would end the child now.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(os_.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  os_.job.reset();
}

namespace {

// What the pump's threads hand to the pump: bytes that arrived, the end of
// a stream, or the end of the input.
struct Report {
  enum class From { input, out, err } from;
  std::string bytes{};
  bool end = false;
  std::error_code error{};
};

}  // namespace

class Pump::Workers {
 public:
  Workers(NativeHandle in, std::string_view input, NativeHandle out, NativeHandle err) {
    if (in != kInvalidHandle) writer_.start([this, in, input] { write_all(in, input); });
    if (out != kInvalidHandle) out_reader_.start([this, out] { read_all(out, Report::From::out, out_reader_); });
    if (err != kInvalidHandle) err_reader_.start([this, err] { read_all(err, Report::From::err, err_reader_); });
  }

  // What has arrived, after waiting at most `timeout_ms` (-1: without a
  // bound) for something to, or until woken.
  std::deque<Report> take(int timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto arrived = [this] { return !reports_.empty() || woken_; };
    if (timeout_ms < 0) {
      arrived_.wait(lock, arrived);
    } else {
      arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), arrived);
    }
    return std::exchange(reports_, {});
  }

  // From any thread: the wait in take, now and later, returns at once.
  void wake() noexcept {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    arrived_.notify_one();
  }

 private:
  void report(Report report) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
    }
    arrived_.notify_one();
  }

  // The child may stop reading at any time; what it did not take is dropped.
  void write_all(NativeHandle in, std::string_view pending) {
    // In steps, so that a pump that is stopped stops soon after.
    constexpr std::size_t kStep = 65536;
    while (!pending.empty() && !writer_.stopping()) {
      DWORD written = 0;
      const auto step = static_cast<DWORD>(std::min(pending.size(), kStep));
      if (!WriteFile(in, pending.data(), step, &written, nullptr)) break;
      pending.remove_prefix(written);
    }
    if (!writer_.stopping()) report({Report::From::input});
  }

  void read_all(NativeHandle pipe, Report::From from, const IoThread& self) {
    std::array<char, 65536> chunk;
    while (!self.stopping()) {
      const ReadStep step = read_some(pipe, chunk);
      if (step.size > 0) {
        report({from, std::string(chunk.data(), step.size)});
        continue;
      }
      if (self.stopping()) return;
      report({from, {}, true, step.error});
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Report> reports_;
  bool woken_ = false;
  // Last, so that they are stopped before what they report to goes.
  IoThread writer_;
  IoThread out_reader_;
  IoThread err_reader_;
};

void Pump::start() {
  UniqueHandle& in = child_.stdin_pipe();
  const auto handle_of = [](const UniqueHandle& pipe) { return pipe ? pipe.get() : kInvalidHandle; };
  workers_.reset(
      new Workers(handle_of(in), pending_, handle_of(child_.stdout_pipe()), handle_of(child_.stderr_pipe())));
}

void Pump::DeleteWorkers::operator()(Workers* workers) const noexcept { delete workers; }

void Pump::stop() noexcept {
  stopped_ = true;
  workers_->wake();
}

void Pump::serve(int timeout_ms) {
  std::deque<Report> reports = workers_->take(timeout_ms);
  // What came with the stop is dropped, as what the threads still hold is.
  if (stopped_) return;
  // Each pipe is closed here, once its thread has reported that it is done
  // with it.
  for (Report& report : reports) {
    if (report.from == Report::From::input) {
      child_.stdin_pipe().reset();
      continue;
    }
    const bool is_out = report.from == Report::From::out;
    OutputSink& sink = is_out ? out_ : err_;
    if (!report.end) {
      sink.take(report.bytes);
      continue;
    }
    (is_out ? child_.stdout_pipe() : child_.stderr_pipe()).reset();
    sink.end(report.error);
  }
}

void ignore_broken_pipe_signal() {}

}  // namespace native_kiv::process
