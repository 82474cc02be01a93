// faulty_kiv: the bundled kiv with one fault injected, for proving that the
// suite catches what it claims to. KIV_FAULT names the fault (see
// fault_table.cpp); absent or empty, the bundled tool runs unchanged.
//
// This file carries out the plan a fault has for the command line: it runs
// the bundled tool (or not) inside this process, relays the tool's output
// streams to ours as the plan says, writes the plan's own texts and filler,
// and starts the processes a run leaves behind. A run is one process, as a
// run of the bundled tool is: where starting a process is dear (under an
// emulator), a faulty run costs what a real one does. What it does with its
// own process is the platform's (own_process.h, lent_streams.h).

#include "entry.h"
#include "faulty_kiv/fault_table.h"
#include "faulty_kiv/lent_streams.h"
#include "faulty_kiv/own_process.h"
#include "process/process.h"
#include "support/utf8_path.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace native_kiv::selftest {

namespace {

// ---- Filler written to our own streams -------------------------------------

std::string filler_block() {
  const std::string line = std::string(63, '.') + '\n';
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  return block;
}

// Writes `bytes` bytes of filler lines to each of `streams`. The filler holds
// nothing a case looks for.
void write_filler(std::size_t bytes, std::initializer_list<OwnStream> streams) {
  const std::string block = filler_block();
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    const std::string_view chunk = std::string_view(block).substr(0, std::min(block.size(), bytes - written));
    // Alternating streams: a caller that read one stream to its end before
    // the other would stall here, which is the mistake a flood exposes.
    for (const OwnStream stream : streams) write_all(stream, chunk);
  }
}

// ---- The tool's output streams, carried to ours ---------------------------

// Carries one of the tool's output streams to ours as its StreamPlan says, as
// the bytes arrive: a poller is watched while it runs, so nothing may wait for
// the end of the stream except a line still incomplete.
class StreamSink final : public process::OutputSink {
 public:
  // `own` is our real stream of the same name, `other` our other real output
  // stream.
  StreamSink(const StreamPlan& plan, process::NativeHandle own, process::NativeHandle other) noexcept;

  // The next bytes of the tool's stream.
  void take(std::string_view bytes) override;
  // The relay's end changes nothing: `finish`, called whether or not the
  // tool ran, hands on what is left.
  void end(std::error_code) override {}
  // The tool's stream has ended, or there is none.
  void finish();

 private:
  void forward(std::string_view bytes) const;

  StreamPlan plan_;
  process::NativeHandle own_;
  // Where the tool's bytes go; nullopt for nowhere.
  std::optional<process::NativeHandle> target_;
  // The start of a line whose line feed has not arrived yet.
  std::string pending_;
};

std::optional<process::NativeHandle> target_of(Route route, process::NativeHandle own, process::NativeHandle other) {
  switch (route) {
    case Route::same:
      return own;
    case Route::other:
      return other;
    case Route::nowhere:
      break;
  }
  return std::nullopt;
}

StreamSink::StreamSink(const StreamPlan& plan, process::NativeHandle own, process::NativeHandle other) noexcept
    : plan_(plan), own_(own), target_(target_of(plan.route, own, other)) {}

void StreamSink::take(std::string_view bytes) {
  if (plan_.edit == nullptr) {
    forward(bytes);
    return;
  }
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    forward(plan_.edit(std::string_view(pending_).substr(start, end + 1 - start)));
  }
  pending_.erase(0, start);
}

void StreamSink::finish() {
  // Only an edited stream holds bytes back: a last line without a line feed.
  if (!pending_.empty()) forward(plan_.edit(pending_));
  pending_.clear();
  write_all(own_, plan_.then_write);
}

void StreamSink::forward(std::string_view bytes) const {
  if (target_) write_all(*target_, bytes);
}

// ---- Carrying a plan out ---------------------------------------------------

// The identity a command line names: the word after the command.
std::string identity_in(std::span<const std::string> args) { return args.size() > 1 ? args[1] : std::string(); }

// The tool's command line, its program's name first.
std::vector<std::string> tool_command_line(const Plan& plan, std::span<const std::string> args) {
  std::vector<std::string> line{"kiv"};
  if (plan.run == RealRun::setup_only) {
    line.insert(line.end(), {"setup", identity_in(args)});
    return line;
  }
  for (const std::string& arg : args) {
    if (arg != plan.drop_argument) line.push_back(arg);
  }
  return line;
}

// Runs the bundled tool with `plan`'s command line on our standard streams as
// they are, and returns its exit code.
int run_tool(const Plan& plan, std::span<const std::string> args) {
  std::vector<std::string> line = tool_command_line(plan, args);
  std::vector<char*> argv;
  for (std::string& word : line) argv.push_back(word.data());
  argv.push_back(nullptr);
  return kiv::run_tool(static_cast<int>(line.size()), argv.data());
}

void remove_ready_marker(std::span<const std::string> args) {
  const std::optional<std::string> data_dir = environment_variable("VSK_HOME");
  if (!data_dir) return;
  using support::utf8_path;
  std::error_code ignored;
  std::filesystem::remove(utf8_path(*data_dir) / "kivery" / utf8_path(identity_in(args)) / "ready", ignored);
}

// Runs the command line `args` as `plan` says, and returns the exit code to
// end with.
int carry_out(const Plan& plan, std::span<const std::string> args) {
  leave_behind(plan.leave);
  if (plan.flood_bytes > 0) write_filler(plan.flood_bytes, {OwnStream::out, OwnStream::err});
  if (plan.err_chatter_bytes > 0) write_filler(plan.err_chatter_bytes, {OwnStream::err});
  if (plan.read_input_first) drain_own_input();
  const RealStreams real;
  StreamSink out(plan.out, real.of(OwnStream::out), real.of(OwnStream::err));
  StreamSink err(plan.err, real.of(OwnStream::err), real.of(OwnStream::out));
  int real_code = 0;
  if (plan.run != RealRun::none) {
    // Input to be ignored is an empty pipe in place of ours; otherwise the
    // tool reads the caller's bytes untouched.
    LentStreams lent(real, plan.input == Input::ignored, out, err);
    real_code = run_tool(plan, args);
    lent.give_back();
  }
  out.finish();
  err.finish();
  if (plan.remove_ready_marker) remove_ready_marker(args);
  if (plan.afterwards == Afterwards::linger_until_released) wait_until_released();
  if (plan.afterwards == Afterwards::never_end) stay_for_ever();
  if (plan.killed_at_end) end_as_killed();
  return plan.exit_code != nullptr ? plan.exit_code(real_code) : real_code;
}

// Set apart from the tool's own exit codes, so a broken fault run is not
// mistaken for a verdict of the tool.
constexpr int kUnknownFault = 125;
constexpr int kCannotRunTool = 126;

}  // namespace

}  // namespace native_kiv::selftest

// The entry takes its arguments as the tool's own does: wide on Windows.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  using namespace native_kiv::selftest;
  // A caller that stops reading must cost us the output, not our exit code.
  native_kiv::process::ignore_broken_pipe_signal();
  const std::vector<std::string> args = arguments_after_program(argc, argv);
  if (const std::optional<int> leftover_code = play_leftover(args)) return *leftover_code;
  const std::string name = environment_variable("KIV_FAULT").value_or("");
  Plan plan;
  if (!name.empty()) {
    const Fault* fault = find_fault(name);
    if (fault == nullptr) {
      write_all(OwnStream::err, "faulty_kiv: no fault is called '" + name + "'\n");
      return kUnknownFault;
    }
    if (const Plan* fitting = fault->plan_for(args)) plan = *fitting;
  }
  try {
    return carry_out(plan, args);
  } catch (const std::exception& error) {
    write_all(OwnStream::err, std::string("faulty_kiv: ") + error.what() + "\n");
    return kCannotRunTool;
  }
}
