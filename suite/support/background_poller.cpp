#include "background_poller.h"

#include "case_context.h"
#include "case_failure.h"
#include "hang_watch.h"
#include "utf8_path.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace native_kiv::support {

namespace {

// A start that fails is a run of the case all the same, and is recorded.
process::Child spawn_recorded(const process::SpawnRequest& request, RunRecord& record) {
  try {
    return process::Child::spawn(request);
  } catch (const std::system_error& error) {
    record.failed("could not be run: " + describe(error));
    throw;
  }
}

}  // namespace

BackgroundPoller::BackgroundPoller(const process::SpawnRequest& request)
    : BackgroundPoller(record_run(request, std::nullopt, /*background=*/true), process::Child{}) {
  child_ = spawn_recorded(request, *record_);
  err_sink_ = std::make_unique<TextAppender>(record_->err);
  err_drain_ = std::make_unique<process::StreamDrain>(std::move(child_.stderr_pipe()), *err_sink_);
}

BackgroundPoller::BackgroundPoller(std::shared_ptr<RunRecord> record, process::Child child)
    : record_(std::move(record)), child_(std::move(child)) {}

BackgroundPoller::~BackgroundPoller() {
  if (!record_) return;
  try {
    if (child_.pid() >= 0) {
      // A poller that has already ended is shown with its real end.
      std::optional<process::ExitStatus> status = child_.try_wait();
      if (status) {
        record_->ended(*status);
      } else {
        record_->let_go();
      }
    }
    // What it printed while the case ran, which nobody read: still its output.
    record_->out.append(process::read_available(child_.stdout_pipe()));
  } catch (...) {
    // The transcript only helps to read a failure; losing it changes nothing.
  }
  if (out_drain_) out_drain_->stop();
  if (err_drain_) err_drain_->stop();
  child_.release();
}

RunResult BackgroundPoller::collect(std::string_view wait_step_text, std::source_location where) && {
  // Lines being read on their own thread are read to their end, as collect
  // reads standard output otherwise.
  if (out_drain_) lines_to_end(where);
  // Taken out first, so that whatever happens below the poller is spent.
  process::Child child = std::move(child_);
  std::unique_ptr<process::StreamDrain> err_drain = std::move(err_drain_);
  const HangWatch::Wait watched = watch_for_hang(child.pid(), *record_);
  StreamRecorder out(record_->out);
  // Standard error went to its own thread at the start, and into the record:
  // the pump has none to read.
  std::string no_err;
  std::error_code no_err_error;
  process::StringSink err(no_err, no_err_error);
  std::error_code err_error;
  bool held_open_after_exit = false;
  try {
    held_open_after_exit = pump_recorded(child, std::string_view{}, out, err, *record_);
    if (err_drain) err_error = err_drain->finish();
  } catch (const std::system_error& error) {
    record_->failed("its output could not be read: " + describe(error));
    fail_step(kGenericStepText, error, where);
  }
  for (const std::error_code& read_error : {out.error, err_error}) {
    if (!read_error) continue;
    record_->failed("its output could not be read: " + describe(std::system_error(read_error)));
    fail_step(kGenericStepText, std::system_error(read_error), where);
  }
  RunResult result;
  result.held_open_after_exit = held_open_after_exit;
  try {
    result.status = child.wait();
  } catch (const std::system_error& error) {
    record_->failed("could not be waited for: " + describe(error));
    fail_step(wait_step_text, error, where);
  }
  record_->ended(result.status);
  result.out = std::move(out.kept);
  result.err = record_->err.snapshot();
  return result;
}

std::shared_ptr<const SharedText> BackgroundPoller::lines(std::source_location where) {
  if (lines_) return lines_;
  if (!child_.stdout_pipe().valid()) return nullptr;
  auto lines = std::make_shared<SharedText>();
  out_sink_ = std::make_unique<RecordedLines>(record_->out, lines);
  try {
    out_drain_ = std::make_unique<process::StreamDrain>(std::move(child_.stdout_pipe()), *out_sink_);
  } catch (const std::system_error& error) {
    fail(error.what(), where);
  }
  lines_ = std::move(lines);
  return lines_;
}

std::shared_ptr<const SharedText> BackgroundPoller::lines_to_end(std::source_location where) {
  lines(where);
  if (!out_drain_) return lines_;
  // The drain hands the end of the stream to the lines before it finishes.
  const HangWatch::Wait watched = watch_for_hang(child_.pid(), *record_);
  out_drain_->finish();
  out_drain_.reset();
  return lines_;
}

std::optional<process::ExitStatus> BackgroundPoller::try_wait(std::source_location where) {
  try {
    std::optional<process::ExitStatus> status = child_.try_wait();
    if (status) record_->ended(*status);
    return status;
  } catch (const std::system_error& error) {
    // "try_wait" is part of the suite's published failure message, kept
    // verbatim because tool developers match on it.
    fail_step("try_wait failed", error, where);
  }
}

void BackgroundPoller::note_if_not_ready(const std::filesystem::path& ready_marker, std::string_view next_step,
                                         std::chrono::milliseconds window) const {
  std::error_code error;
  if (!record_ || std::filesystem::exists(ready_marker, error)) return;
  const auto since_start = std::chrono::steady_clock::now() - record_->started;
  char after[32];
  std::snprintf(after, sizeof after, "%.1f ms", std::chrono::duration<double, std::milli>(since_start).count());
  std::string command;
  for (std::size_t word = 1; word < record_->command_line.size(); ++word) {
    command += (word == 1 ? "" : " ") + record_->command_line[word];
  }
  note_in_record("the background poller (" + command + ") had not made its perch yet (no " + utf8_text(ready_marker) +
                 ") when the case's " + std::string(next_step) + " ran, " + after +
                 " after the poller's start; a poller is given " + std::to_string(window.count()) + " ms to be ready");
}

void BackgroundPoller::end() noexcept {
  try {
    // One that has ended by itself is shown with its own end.
    if (std::optional<process::ExitStatus> status = child_.try_wait()) {
      record_->ended(*status);
      return;
    }
  } catch (const std::system_error&) {
    // Ended below all the same.
  }
  record_->ending_by_case();
  if (std::optional<process::ExitStatus> status = child_.end()) record_->ended(*status);
}

process::SpawnRequest poller_request(std::string_view tool, const std::filesystem::path& home,
                                     std::vector<std::string> args) {
  return process::SpawnRequest{
      .program = std::string(tool), .args = std::move(args), .env_edits = home_bindings(home), .pipe_stdin = false};
}

BackgroundPoller start_poller(const SandboxHome& home, std::vector<std::string> args, std::string_view step_text,
                              std::source_location where) {
  wait_for_tool_start_turn();
  try {
    return BackgroundPoller(poller_request(home.tool(), home.path(), std::move(args)));
  } catch (const std::system_error& error) {
    fail_step(step_text, error, where);
  }
}

}  // namespace native_kiv::support
