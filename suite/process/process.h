#pragma once

// The one place that knows how the operating system starts, feeds and reaps
// child processes. Everything above it speaks in terms of SpawnRequest, Child
// and Captured. What is the same on every platform is in process.cpp; the
// operating system's calls are in a file of each platform's own
// (process_posix.cpp, process_windows.cpp), which the build picks.

#include "process_id.h"
#include "unique_handle.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace native_kiv::process {

// One change to the environment a child inherits. Edits apply in order, so a
// later edit of the same name wins; a variable of ours that is set keeps its
// place, the same on every platform (environment.h).
struct EnvEdit {
  std::string name;
  // The value to set; nullopt removes the variable from the child's environment.
  std::optional<std::string> value;
};

// Given for one of the child's standard streams: it runs with that stream closed.
inline constexpr NativeHandle kClosedStream = kInvalidHandle;

// How a child process is to be started.
struct SpawnRequest {
  // Path of the executable, run directly: no shell, no PATH search.
  std::string program{};
  // Arguments after argv[0] (which is `program` itself), each passed verbatim.
  std::vector<std::string> args{};
  // Applied in order to a copy of this process's environment; ours is never touched.
  std::vector<EnvEdit> env_edits{};
  // true: standard input is a pipe the parent holds; false: the child shares ours.
  bool pipe_stdin = true;
  // Set: the child's standard input is this handle of the caller's (a file,
  // a device, one end of a pipe the caller made) instead of a pipe of ours
  // or our own input, or kClosedStream. The caller keeps and closes its
  // handle; the child gets a copy.
  std::optional<NativeHandle> stdin_from{};
  // Set: the child's standard output goes to this handle of the caller's
  // instead of a pipe we read, or kClosedStream; as for stdin_from.
  std::optional<NativeHandle> stdout_to{};
  // Set: the directory the child starts in, and resolves a relative
  // `program` from; unset: ours.
  std::optional<std::filesystem::path> working_directory{};
  // Windows: true gives the child a console of its own, where Ctrl-C and
  // Ctrl-Break can be generated for it as a person at it would; by default
  // it has none. POSIX has no consoles, and leaves it unread: a child there
  // is sent signals.
  bool own_console = false;
};

// How a finished child ended.
struct ExitStatus {
  // The code the child passed to exit(), or -1 when it was ended by a signal.
  // On Windows, a child ended by `kill`, `kill_alone` or `send_signal` exits
  // with code 1.
  int code = -1;
  // The signal that ended the child, or 0 when it exited on its own; always
  // 0 on Windows, which has no signals between processes.
  int signal = 0;

  bool success() const noexcept { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A child run to its end: how it ended, and both its output streams, each
// read to end of stream.
struct Captured {
  ExitStatus status{};
  std::string out{};
  std::string err{};
  // Set when reading the stream failed; the bytes read up to then are kept.
  std::error_code out_error{};
  std::error_code err_error{};
  // Set when the child had exited while one of its output streams was still
  // open: a process it left behind held it. Only seen where the platform can
  // watch for a child's exit beside its pipes (POSIX); false on Windows.
  bool held_open_after_exit = false;

  // The exit code, or -1 when the child was ended by a signal.
  int exit_code() const noexcept { return status.code; }
};

// A started child process and the parent's ends of its pipes. Each child
// leads a process group of its own (on Windows: a Job Object of its own),
// which `kill` and the end of the child's owner end as a whole, with
// whatever the child started in it. A Child owns its process: dropping one
// whose process has not been waited for ends it, with its process group,
// and reaps it, so that no way out of a case leaves a process behind.
// `release` is the one way to let a child run on. What a child left in its
// group (on Windows, its job) once it has exited is ended when the Child
// goes, or with a ChildRegistry, at the end of the case on whose thread it
// went (ChildRegistry::reap_orphans), at the latest when the registry ends.
class Child {
 public:
  // Starts the child with standard output and standard error piped to us.
  // Throws std::system_error when it cannot be started.
  static Child spawn(const SpawnRequest& request);

  // Holds no process.
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Parent ends of the child's pipes; invalid once closed or moved out, and
  // from the start for a stream the request gave a handle for. A caller
  // that gave the child one end of a pipe of its own may put the other end
  // here, for a Pump to serve.
  UniqueHandle& stdin_pipe() noexcept { return stdin_; }
  UniqueHandle& stdout_pipe() noexcept { return stdout_; }
  UniqueHandle& stderr_pipe() noexcept { return stderr_; }

  // The operating system's id of the child until its exit has been read;
  // kNoProcess after.
  ProcessId pid() const noexcept { return pid_; }

  // Without blocking: nullopt while the child runs, its status once it has
  // ended. Throws std::system_error when the operating system cannot tell.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends. Throws std::system_error on failure.
  ExitStatus wait();
  // Sends SIGKILL to the child and to its process group; on Windows,
  // terminates its Job Object with exit code 1. A child that has already
  // ended is not an error.
  // Throws std::system_error on any other failure.
  void kill();
  // Ends the child alone, at once, not its group: SIGKILL on POSIX; on
  // Windows TerminateProcess (exit code 1), its Job Object left as it is.
  // What the child started is ended as for any child that has exited (see
  // above). Nothing once it has been reaped; throws std::system_error on
  // any failure but the child having ended.
  void kill_alone();
  // Sends `signal` to the child alone, not to its group, as a user asking it
  // to stop would; nothing once it has been reaped. Windows cannot deliver a
  // signal to another process (a console control event would reach the
  // child's whole console group), so there it ends the child as `kill_alone`
  // does, whatever `signal` is. Throws std::system_error on any failure but
  // the child having ended.
  void send_signal(int signal);
  // Kills the child as `kill` does and reaps it, unless it has been reaped:
  // its status, or nullopt when the system would neither end nor reap it
  // (the program's ChildRegistry, when there is one, ends it at the latest).
  std::optional<ExitStatus> end() noexcept;
  // Closes the pipe ends and lets the child run on until it ends by itself.
  // The program's ChildRegistry, when there is one, takes it over and ends it
  // when the program ends. Leaves this Child empty.
  void release() noexcept;

 private:
  // What the platform keeps of a child beside its id and its pipes.
#ifdef _WIN32
  struct OsState {
    // The child's process, and the Job Object that holds it and whatever it
    // starts.
    UniqueHandle process;
    UniqueHandle job;
  };
#else
  struct OsState {
    // A child whose exit has been read is left unreaped, a zombie whose id,
    // and so its group's, cannot be reused, until the Child goes: then what
    // it left in its group is ended.
    ProcessId exited = kNoProcess;
  };
#endif

  // The handles the child's standard streams are made from; kClosedStream
  // closes one. No input handle: the child shares our standard input.
  struct StreamHandles {
    std::optional<NativeHandle> in;
    NativeHandle out;
    NativeHandle err;
  };

  // A started child whose pipes are not yet set.
  Child(ProcessId pid, OsState os) noexcept : pid_(pid), os_(std::move(os)) {}

  // The platform's half of spawn: starts the child on `streams` and enters
  // it in the program's ChildRegistry. Throws std::system_error.
  static Child start(const SpawnRequest& request, const StreamHandles& streams);
  // The one wait of try_wait (not blocking) and wait (blocking): nullopt
  // while the child runs, its status once it has been reaped.
  std::optional<ExitStatus> wait_with(bool block);
  // The Child goes, or lets its process go: a child that has exited and was
  // left unreaped (POSIX) has its group ended and is reaped, by the
  // program's ChildRegistry at its case's end when there is one, else now.
  void let_go_of_exited() noexcept;
  // Closes the pipes and ends the child as `end` does.
  void end_quietly() noexcept;

  // kNoProcess once its exit has been read or it was released, so that a
  // recycled id is never signalled or waited for.
  ProcessId pid_ = kNoProcess;
  OsState os_;
  // Status seen when the child was reaped; meaningful only once pid_ is kNoProcess.
  ExitStatus reaped_;
  UniqueHandle stdin_;
  UniqueHandle stdout_;
  UniqueHandle stderr_;
};

// Where a reader of a child's output (a Pump, a StreamDrain) hands what the
// child writes to one of its output streams.
class OutputSink {
 public:
  // The next bytes of the stream, as they arrive.
  virtual void take(std::string_view bytes) = 0;
  // The stream has ended: at its end (no error), or by the read error given.
  // Called once, after the last `take`; not at all when the reader is
  // stopped first.
  virtual void end(std::error_code error) = 0;

 protected:
  ~OutputSink() = default;
};

// The one loop over a child's pipes (poll on POSIX; on Windows, whose
// anonymous pipes cannot be polled, a thread per pipe). Writes `input` to the child's
// standard input and hands its standard output and standard error to the two
// sinks as the bytes arrive, all at once, so that a child writing much to
// either stream or reading its input late is never blocked. Standard input is
// closed when all of `input` is written, at once when there is none, or when
// the child stops reading it (a failed write is not an error).
//
// It runs to the end, or in steps while the caller watches what has arrived
// (a status line, say) and the child goes on. The child, `input` and the
// sinks must outlive it.
//
// It may run on a thread other than the one that made it, while that one
// waits for the child, ends it or reaps it: once made, a pump touches only
// the child's pipes, never its id, and `stop` is the one call that may come
// from another thread while it runs.
class Pump {
 public:
  Pump(Child& child, std::string_view input, OutputSink& out, OutputSink& err);
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  // Stops feeding and reading; what the child writes later stays in its
  // pipes. On Windows, what the reading threads had already taken and not
  // yet handed to the sinks is dropped.
  ~Pump();

  // Runs until both output streams have ended, and so have their pipes, and
  // the input is done: true when the child had exited while one of the
  // streams was still open (see Captured). `held_open`, when given, is
  // called at the moment that is seen.
  bool to_end(const std::function<void()>& held_open = {});
  // Runs until `done()` holds, the pump has nothing left to do, or `deadline`
  // passes, whichever comes first; returns done(), which is asked before
  // every wait. Can be called again, and followed by to_end().
  bool until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  // Whether the child has been seen to exit while one of its output streams
  // was still open, so far.
  bool held_open_after_exit() const noexcept { return held_open_after_exit_; }
  // From any thread: a to_end or until running now returns soon, and every
  // later one at once, with what has not been read left in the pipes.
  void stop() noexcept;

 private:
  // The platform's half of the constructor: readies the pipes for serve().
  void start();
  bool running() const noexcept;
  // Waits for the pipes at most `timeout_ms` (-1: without a bound) and serves
  // those that are ready.
  void serve(int timeout_ms);

  Child& child_;
  std::string_view pending_;
  OutputSink& out_;
  OutputSink& err_;
#ifdef _WIN32
  // The threads that feed and read the pipes, and what they have read for
  // the sinks, which are only ever called on the caller's thread. Deleted
  // where Workers is defined, so that the portable half (process.cpp) can
  // construct and destroy a Pump.
  class Workers;
  struct DeleteWorkers {
    void operator()(Workers* workers) const noexcept;
  };
  std::unique_ptr<Workers, DeleteWorkers> workers_;
#else
  // Readable once the child has exited; see Captured::held_open_after_exit.
  UniqueHandle exited_;
  // Without such a descriptor: the child's exit is still to be looked for,
  // at an interval, between waits for the pipes, by the id it had when the
  // pump was made.
  bool exit_to_look_for_ = false;
  ProcessId watched_ = kNoProcess;
  // Written to by stop(): wakes a wait for the pipes.
  UniqueHandle wake_read_;
  UniqueHandle wake_write_;
#endif
  std::atomic<bool> stopped_ = false;
  bool held_open_after_exit_ = false;
};

// Appends a stream to a string, keeping the read error that ended it.
class StringSink final : public OutputSink {
 public:
  StringSink(std::string& bytes, std::error_code& error) noexcept : bytes_(bytes), error_(error) {}
  void take(std::string_view bytes) override { bytes_.append(bytes); }
  void end(std::error_code error) override { error_ = error; }

 private:
  std::string& bytes_;
  std::error_code& error_;
};

// A Pump into strings, run to the end, then the wait: the child's whole output, once both
// streams have ended, and how it ended. Throws std::system_error when it
// cannot be waited for.
Captured communicate(Child& child, std::optional<std::string_view> input);

// A pipe whose ends are both close-on-exec (on Windows: not inheritable)
// from birth, for a caller that prepares a child's stream itself.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
Pipe make_pipe();

// Makes a write to a pipe whose reader has gone fail with EPIPE rather than
// kill this process. Children get the default disposition back at spawn.
// Nothing on Windows, where such a write fails anyway.
void ignore_broken_pipe_signal();

}  // namespace native_kiv::process
