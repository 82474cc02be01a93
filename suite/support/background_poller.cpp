#include "background_poller.h"

#include "cases.h"
#include "suite_run.h"
#include "tool_run.h"
#include "utf8.h"

#include "process/read_some.h"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

namespace native_kiv::support {

namespace {

// Reads a stream one line at a time, the line feed included. Owns the stream
// and closes it once the stream has ended or failed.
class LineReader {
 public:
  explicit LineReader(process::UniqueHandle stream) noexcept : stream_(std::move(stream)) {}

  // The bytes up to and including the next line feed, or up to the end of the
  // stream when no line feed follows. nullopt once the stream has ended or a
  // read has failed; a line cut short by a failed read is not handed out.
  std::optional<std::string> next_line();

 private:
  enum class Fill { more, ended, failed };
  // One read into `pending_`.
  Fill fill();

  process::UniqueHandle stream_;
  // Bytes read but not yet handed out.
  std::string pending_;
};

std::optional<std::string> LineReader::next_line() {
  // Only the bytes that arrived since the last look can hold the line feed.
  std::size_t searched = 0;
  for (;;) {
    if (std::size_t end = pending_.find('\n', searched); end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    searched = pending_.size();
    switch (fill()) {
      case Fill::more:
        continue;
      case Fill::ended:
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, {});
      case Fill::failed:
        pending_.clear();
        return std::nullopt;
    }
  }
}

LineReader::Fill LineReader::fill() {
  if (!stream_.valid()) return Fill::ended;
  std::array<char, 8192> chunk;
  const process::ReadStep step = process::read_some(stream_.get(), chunk);
  if (step.size > 0) {
    pending_.append(chunk.data(), step.size);
    return Fill::more;
  }
  // Closed at once: the writer should meet a closed pipe rather than a full one.
  stream_.reset();
  return step.ended() ? Fill::ended : Fill::failed;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

// The line without its line feed and, only where a line feed was removed, one
// carriage return before it: a lone carriage return at the very end is data.
std::string_view without_line_ending(std::string_view line) {
  if (!line.ends_with('\n')) return line;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Takes the thread's shares by value, so they go when the copying ends.
void copy_lines(process::UniqueHandle stream, std::shared_ptr<SharedText> buffer, std::shared_ptr<SharedText> log) {
  LineReader reader(std::move(stream));
  while (std::optional<std::string> line = reader.next_line()) {
    if (log) log->append(*line);
    if (!is_valid_utf8(*line)) return;
    buffer->append_line(without_line_ending(*line));
  }
}

}  // namespace

ReaderThread::ReaderThread(process::UniqueHandle stream, std::shared_ptr<SharedText> buffer,
                           std::shared_ptr<SharedText> log)
    : thread_([stream = std::move(stream), buffer = std::move(buffer), log = std::move(log)]() mutable {
        copy_lines(std::move(stream), std::move(buffer), std::move(log));
      }) {}

ReaderThread::~ReaderThread() {
  if (thread_.joinable()) thread_.detach();
}

void ReaderThread::join() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// A start that fails is a run of the case all the same, and is recorded.
process::Child spawn_recorded(const process::SpawnRequest& request, RunRecord& record) {
  try {
    return process::Child::spawn(request);
  } catch (const std::system_error& error) {
    record.failure = "could not be run: " + describe(error);
    throw;
  }
}

}  // namespace

BackgroundPoller::BackgroundPoller(const process::SpawnRequest& request)
    : BackgroundPoller(record_run(request, std::nullopt, /*background=*/true), process::Child{}) {
  child_ = spawn_recorded(request, *record_);
  err_drain_ = std::make_unique<process::StreamDrain>(
      std::move(child_.stderr_pipe()), [record = record_](std::string_view chunk) { record->err.append(chunk); });
}

BackgroundPoller::BackgroundPoller(std::shared_ptr<RunRecord> record, process::Child child)
    : record_(std::move(record)), child_(std::move(child)) {}

BackgroundPoller::~BackgroundPoller() {
  if (!record_) return;
  try {
    if (child_.pid() >= 0) {
      // A poller that has already ended is shown with its real end.
      if (!try_wait()) record_->let_go_after = std::chrono::steady_clock::now() - record_->started;
    }
    // What it printed while the case ran, which nobody read: still its output.
    record_->out.append(process::read_available(child_.stdout_pipe()));
  } catch (...) {
    // The transcript only helps to read a failure; losing it changes nothing.
  }
  if (err_drain_) err_drain_->stop();
  child_.release();
}

RunResult BackgroundPoller::collect(std::string_view wait_step_text, std::source_location where) && {
  // Taken out first, so that whatever happens below the poller is spent.
  process::Child child = std::move(child_);
  std::unique_ptr<process::StreamDrain> err_drain = std::move(err_drain_);
  const HangWatch::Wait watched = watch_for_hang(child.pid(), record_->command_line);
  process::Captured captured;
  std::error_code err_error;
  try {
    captured = process::communicate(child, std::nullopt);
    record_->out.append(captured.out);
    record_->held_open_after_exit = captured.held_open_after_exit;
    if (err_drain) err_error = err_drain->finish();
  } catch (const std::system_error& error) {
    record_->failure = "its output could not be read: " + describe(error);
    fail_step(kGenericStepText, error, where);
  }
  for (const std::error_code& read_error : {captured.out_error, err_error}) {
    if (!read_error) continue;
    record_->failure = "its output could not be read: " + describe(std::system_error(read_error));
    fail_step(kGenericStepText, std::system_error(read_error), where);
  }
  RunResult result;
  try {
    result.status = child.wait();
  } catch (const std::system_error& error) {
    record_->failure = "could not be waited for: " + describe(error);
    fail_step(wait_step_text, error, where);
  }
  record_->ended(result.status);
  result.out = std::move(captured.out);
  result.err = record_->err.snapshot();
  return result;
}

PollerOutput BackgroundPoller::take_output() noexcept {
  return PollerOutput{std::move(child_.stdout_pipe()), std::shared_ptr<SharedText>(record_, &record_->out)};
}

std::optional<process::ExitStatus> BackgroundPoller::try_wait() {
  std::optional<process::ExitStatus> status = child_.try_wait();
  if (status) record_->ended(*status);
  return status;
}

void BackgroundPoller::kill() { child_.kill(); }

void BackgroundPoller::end() noexcept {
  if (std::optional<process::ExitStatus> status = child_.end()) record_->ended(*status);
}

process::ExitStatus BackgroundPoller::wait() {
  const HangWatch::Wait watched = watch_for_hang(child_.pid(), record_->command_line);
  process::ExitStatus status = child_.wait();
  record_->ended(status);
  return status;
}

process::SpawnRequest poller_request(std::string_view tool, const std::filesystem::path& home,
                                     std::vector<std::string> args) {
  process::SpawnRequest request;
  request.program = std::string(tool);
  request.args = std::move(args);
  request.env_edits = home_bindings(home);
  request.pipe_stdin = false;
  return request;
}

BackgroundPoller start_poller(const SandboxHome& home, std::vector<std::string> args, std::string_view step_text,
                              std::source_location where) {
  try {
    return BackgroundPoller(poller_request(home.tool(), home.path(), std::move(args)));
  } catch (const std::system_error& error) {
    fail_step(step_text, error, where);
  }
}

}  // namespace native_kiv::support
