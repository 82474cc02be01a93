#include "background_poller.h"

#include "case_context.h"
#include "case_failure.h"
#include "hang_watch.h"
#include "line_splitter.h"
#include "process/background_pump.h"
#include "utf8_path.h"

#include <chrono>
#include <optional>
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

// The child and the one reader of its output: a pump on a thread of its own,
// into the record as the bytes arrive, and standard output also into the
// lines a case reads.
class BackgroundPoller::Reading {
  // One of the poller's output streams as the pump hands it over. Keeps the
  // read error that ended it.
  class Stream final : public process::OutputSink {
   public:
    // No `lines`: the stream is only recorded.
    Stream(SharedText& shown, std::shared_ptr<SharedText> lines) : shown_(shown) {
      if (lines) splitter_.emplace(std::move(lines));
    }
    void take(std::string_view bytes) override {
      shown_.append(bytes);
      if (splitter_) splitter_->take(bytes);
    }
    void end(std::error_code error) override {
      if (splitter_) splitter_->end(error);
      error_ = error;
    }
    // Read once the pump has ended.
    std::error_code error() const noexcept { return error_; }

   private:
    SharedText& shown_;
    std::optional<LineSplitter> splitter_;
    std::error_code error_;
  };

 public:
  // Starts the child, and the reading of its output into `record`. Throws
  // std::system_error when either cannot be started.
  Reading(const process::SpawnRequest& request, RunRecord& record)
      : child(spawn_recorded(request, record)),
        lines(child.stdout_pipe() ? std::make_shared<SharedText>() : nullptr),
        out(record.out, lines),
        err(record.err, nullptr),
        pump(child, out, err, [&record] { record.held_open_after_exit(); }) {}

  process::Child child;
  // The lines of its standard output; nullptr when it has none to read.
  const std::shared_ptr<SharedText> lines;
  Stream out;
  Stream err;
  // Last: stopped before what it reads into goes.
  process::BackgroundPump pump;
};

BackgroundPoller::BackgroundPoller(const process::SpawnRequest& request)
    : record_(record_run(request, std::nullopt, /*background=*/true)),
      reading_(std::make_unique<Reading>(request, *record_)) {}

BackgroundPoller::BackgroundPoller(BackgroundPoller&&) noexcept = default;

BackgroundPoller::~BackgroundPoller() {
  if (!reading_) return;
  // What it printed up to now is in the record already.
  reading_->pump.stop();
  try {
    // A poller that has already ended is shown with its real end.
    if (std::optional<process::ExitStatus> status = reading_->child.try_wait()) {
      record_->ended(*status);
    } else {
      record_->let_go();
    }
  } catch (const std::system_error&) {
    // The transcript only helps to read a failure; losing it changes nothing.
  }
  reading_->child.release();
}

namespace {

// Ends the case when the reading of a poller's output failed.
void fail_if_unread(const std::optional<std::system_error>& failure, RunRecord& record, std::source_location where) {
  if (!failure) return;
  record.failed("its output could not be read: " + describe(*failure));
  fail_step(kGenericStepText, *failure, where);
}

}  // namespace

RunResult BackgroundPoller::collect(std::string_view wait_step_text, std::source_location where) && {
  // Taken out first, so that whatever happens below the poller is spent.
  const std::unique_ptr<Reading> reading = std::move(reading_);
  const HangWatch::Wait watched = watch_for_hang(reading->child.pid(), *record_);
  reading->pump.finish();
  fail_if_unread(reading->pump.failure(), *record_, where);
  for (const std::error_code& read_error : {reading->out.error(), reading->err.error()}) {
    if (read_error) fail_if_unread(std::system_error(read_error), *record_, where);
  }
  RunResult result;
  result.held_open_after_exit = reading->pump.held_open_after_exit();
  try {
    result.status = reading->child.wait();
  } catch (const std::system_error& error) {
    record_->failed("could not be waited for: " + describe(error));
    fail_step(wait_step_text, error, where);
  }
  record_->ended(result.status);
  result.out = record_->out.snapshot();
  result.err = record_->err.snapshot();
  return result;
}

std::shared_ptr<const SharedText> BackgroundPoller::lines() const { return reading_ ? reading_->lines : nullptr; }

std::shared_ptr<const SharedText> BackgroundPoller::lines_to_end(std::source_location where) {
  if (!reading_) return nullptr;
  {
    const HangWatch::Wait watched = watch_for_hang(reading_->child.pid(), *record_);
    reading_->pump.finish();
  }
  fail_if_unread(reading_->pump.failure(), *record_, where);
  return reading_->lines;
}

std::optional<process::ExitStatus> BackgroundPoller::try_wait(std::source_location where) {
  try {
    std::optional<process::ExitStatus> status = reading_->child.try_wait();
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
  std::string command;
  for (std::size_t word = 1; word < record_->command_line.size(); ++word) {
    command += (word == 1 ? "" : " ") + record_->command_line[word];
  }
  note_in_record("the background poller (" + command + ") had not made its perch yet (no " + utf8_text(ready_marker) +
                 ") when the case's " + std::string(next_step) + " ran, " +
                 milliseconds_text(std::chrono::steady_clock::now() - record_->started) +
                 " after the poller's start; a poller is given " + std::to_string(window.count()) + " ms to be ready");
}

void BackgroundPoller::end() noexcept {
  // Nothing to end once collected.
  if (!reading_) return;
  try {
    // One that has ended by itself is shown with its own end.
    if (std::optional<process::ExitStatus> status = reading_->child.try_wait()) {
      record_->ended(*status);
      return;
    }
  } catch (const std::system_error&) {
    // Ended below all the same.
  }
  record_->ending_by_case();
  if (std::optional<process::ExitStatus> status = reading_->child.end()) record_->ended(*status);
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
