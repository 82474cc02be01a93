// What Child and Pump do the same way on every platform: making a child's
// pipes, the rule that edits its environment, moving and ending a Child, and
// the loops around Pump::serve. The operating system's calls they rest on
// (Child::start, wait_with, kill, Pump::start, serve, ...) are each
// platform's own: process_posix.cpp, process_windows.cpp.
#include "process.h"

#include "environment.h"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

namespace native_kiv::process {

Child Child::spawn(const SpawnRequest& request) {
  std::optional<Pipe> in;
  if (!request.stdin_from && request.pipe_stdin) in = make_pipe();
  std::optional<Pipe> out;
  if (!request.stdout_to) out = make_pipe();
  Pipe err = make_pipe();

  StreamHandles streams{
      .in = request.stdin_from, .out = out ? out->write.get() : *request.stdout_to, .err = err.write.get()};
  if (in) streams.in = in->read.get();
  Child child = start(request, streams);
  // Our copies of the child's ends go at once: a write end kept here would
  // keep our reads from ever seeing end of stream.
  child.stdin_ = in ? std::move(in->write) : UniqueHandle();
  child.stdout_ = out ? std::move(out->read) : UniqueHandle();
  child.stderr_ = std::move(err.read);
  return child;
}

std::vector<EnvVariable> edited_environment(std::vector<EnvVariable> vars, const std::vector<EnvChange>& changes) {
  for (const EnvChange& change : changes) {
    const auto named = [&change](const EnvVariable& var) { return same_env_name(var.name, change.name); };
    const auto first = std::find_if(vars.begin(), vars.end(), named);
    if (first == vars.end()) {
      if (change.value) vars.push_back({change.name, *change.value});
      continue;
    }
    // Set: the first place keeps the name; removed: it goes with the rest.
    auto dropped_from = first;
    if (change.value) {
      first->value = *change.value;
      ++dropped_from;
    }
    vars.erase(std::remove_if(dropped_from, vars.end(), named), vars.end());
  }
  return vars;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, kNoProcess)),
      os_(std::exchange(other.os_, OsState{})),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end_quietly();
    pid_ = std::exchange(other.pid_, kNoProcess);
    os_ = std::exchange(other.os_, OsState{});
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { end_quietly(); }

std::optional<ExitStatus> Child::try_wait() { return wait_with(/*block=*/false); }

ExitStatus Child::wait() { return *wait_with(/*block=*/true); }

void Child::end_quietly() noexcept {
  let_go_of_exited();
  if (pid_ == kNoProcess) return;
  // The pipes first: a child blocked writing to them then ends at once.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  end();
}

std::optional<ExitStatus> Child::end() noexcept {
  if (pid_ == kNoProcess) return reaped_;
  try {
    kill();
    const ExitStatus status = wait();
    // Its group has been ended with it: nothing is left to wait for.
    let_go_of_exited();
    return status;
  } catch (const std::system_error&) {
    // Nothing more can be done about a child the system will not end or reap.
    return std::nullopt;
  }
}

Pump::Pump(Child& child, std::string_view input, OutputSink& out, OutputSink& err)
    : child_(child), pending_(input), out_(out), err_(err) {
  UniqueHandle& in = child.stdin_pipe();
  if (in && pending_.empty()) in.reset();
  start();
}

Pump::~Pump() = default;

bool Pump::running() const noexcept {
  return !stopped_ && (child_.stdin_pipe() || child_.stdout_pipe() || child_.stderr_pipe());
}

bool Pump::to_end(const std::function<void()>& held_open) {
  if (held_open) {
    while (running() && !held_open_after_exit_) serve(-1);
    if (held_open_after_exit_) held_open();
  }
  while (running()) serve(-1);
  return held_open_after_exit_;
}

bool Pump::until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done() && running()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    serve(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
  }
  return done();
}

Captured communicate(Child& child, std::optional<std::string_view> input) {
  Captured captured;
  StringSink out(captured.out, captured.out_error);
  StringSink err(captured.err, captured.err_error);
  captured.held_open_after_exit = Pump(child, input.value_or(std::string_view{}), out, err).to_end();
  captured.status = child.wait();
  return captured;
}

}  // namespace native_kiv::process
