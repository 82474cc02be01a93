#pragma once

// What the tool did during one case, shown only when the case fails, apart
// from its failure message (which stays exactly as the check composed it):
// each run with its streams, and what the tool left in the sandbox home.

#include "process/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace native_kiv::support {

// An entry of a sandbox home as a failed case lists it.
struct HomeEntry {
  // Relative to the home.
  std::string path;
  // "directory", "file", "symlink", "fifo", "socket" or "other".
  std::string type;
  // Bytes, for files.
  std::optional<std::uintmax_t> size;
  // Empty for what the tool made; otherwise that the suite laid it out
  // before the tool ran, and whether it is still as laid out.
  std::string suite_mark;
};

// An entry the suite lays out in a home before the tool runs: a directory,
// or a file with these bytes.
struct LaidOut {
  // Relative to the home, with forward slashes.
  std::string path;
  std::optional<std::string> bytes;
};

// What a sandbox home holds: its first entries by path, and how many there
// were in all.
struct HomeListing {
  std::string home;
  std::vector<HomeEntry> entries;
  std::size_t total = 0;
};

// Lists `home` without following links, at most `limit` entries; those in
// `laid_out` marked as the suite's.
HomeListing list_home(const std::filesystem::path& home, std::span<const LaidOut> laid_out = {},
                      std::size_t limit = 50);

// Text that one thread appends to while others take copies of it: the bytes
// of a poller's output stream as whoever read them saw them, or the lines a
// case reads from a poller. Owned jointly (std::shared_ptr) so that a writer
// that outlives its reader still appends into live memory. The lock is held
// for one append or one copy and for nothing else, so neither side can stall
// the other.
class SharedText {
 public:
  void append(std::string_view bytes);
  // Appends `line` and one line feed.
  void append_line(std::string_view line);
  // A copy of everything appended so far.
  std::string snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Keeps one of a tool's output streams whole for the run's result, and puts
// it in the run's record as it arrives: a transcript shown while the tool hangs
// (a hang notice, an interrupt) holds what it wrote so far.
class StreamRecorder final : public process::OutputSink {
 public:
  explicit StreamRecorder(SharedText& shown) noexcept : shown_(shown) {}
  void take(std::string_view bytes) override {
    kept.append(bytes);
    shown_.append(bytes);
  }
  void end(std::error_code read_error) override { error = read_error; }

  // The whole stream, and the read error that ended it, if any.
  std::string kept;
  std::error_code error;

 private:
  SharedText& shown_;
};

// Puts one of a tool's output streams into a shared text as it arrives, and
// keeps nothing else: for a stream only shown (a poller's standard error,
// which its record holds) or watched while it comes. Its reader tells the
// read error, if any.
class TextAppender final : public process::OutputSink {
 public:
  explicit TextAppender(SharedText& text) noexcept : text_(text) {}
  void take(std::string_view bytes) override { text_.append(bytes); }
  void end(std::error_code) override {}

 private:
  SharedText& text_;
};

// One tool run as a failed case reports it. Made when the run starts and
// filled in as it goes, by the case's thread except for the two stream logs;
// it may be read meanwhile by another thread (the hang watch's, the
// interrupt's) while the case waits, so what changes is behind a lock.
class RunRecord {
 public:
  // A run of `request` starting now, with `input` as its standard input.
  RunRecord(const process::SpawnRequest& request, std::optional<std::string> input, bool background);

  // What happened to the run so far, as one copy.
  struct Progress {
    // Why the run could not be started, waited for or read; empty when it could.
    std::string failure;
    // nullopt while the process was never seen to end.
    std::optional<process::ExitStatus> status;
    // When the end was first seen, counted from the start.
    std::chrono::steady_clock::duration seen_ended_after{};
    // For a background run: when the case let go of it, or ended it, counted
    // from the start, and whether it was still running then.
    std::optional<std::chrono::steady_clock::duration> let_go_after;
    std::optional<std::chrono::steady_clock::duration> ended_by_case_after;
    // The bytes of standard output read by the time the case ended it.
    std::size_t printed_by_then = 0;
    // The tool exited while one of its output streams stayed open, and
    // when that exit was seen, counted from the start.
    bool held_open_after_exit = false;
    std::optional<std::chrono::steady_clock::duration> exited_after;
  };

  // The program and its arguments.
  const std::vector<std::string> command_line;
  const std::vector<process::EnvEdit> env_edits;
  // nullopt: no standard-input bytes were given (or, for a background
  // poller, standard input was inherited).
  const std::optional<std::string> input;
  const bool background = false;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  SharedText out;
  SharedText err;

  // The run could not be started, waited for or read: `why` says which and
  // how ("could not be run: ..."), and is the run's outcome in the record,
  // word for word.
  void failed(std::string why);
  // Notes that the process was seen to have ended with `seen`, the first time.
  void ended(const process::ExitStatus& seen);
  // The case let go of a background run, now.
  void let_go();
  // The case is ending a background run it gave up on, now.
  void ending_by_case();
  // The tool has exited, now, while one of its output streams stays open.
  void held_open_after_exit();
  Progress progress() const;

 private:
  mutable std::mutex mutex_;
  Progress progress_;
};

// A duration as a transcript gives it: milliseconds, to a tenth ("12.3 ms").
std::string milliseconds_text(std::chrono::steady_clock::duration duration);

// The runs of one case, in the order in which they started, and what the
// tool left in the case's sandbox home.
//
// The case's thread adds to it; another thread may render it meanwhile.
class Transcript {
 public:
  void add(std::shared_ptr<RunRecord> run);
  void set_home_listing(HomeListing listing);
  // A sentence on what the runs alone do not show, given after them.
  void note(std::string sentence);
  bool empty() const;
  // The report: each run with its command line, environment changes, input,
  // outcome, duration and the head and tail of both streams; then the home.
  std::string render() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RunRecord>> runs_;
  std::vector<std::string> notes_;
  std::optional<HomeListing> home_;
};

}  // namespace native_kiv::support
