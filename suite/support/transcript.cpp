/*
 * Lists what a case left in its sandbox home, tracks each tool run's progress and renders the
 * case's transcript as text. Each RunRecord fixes its command line, environment edits and input
 * when made, while its output texts and progress are updated under their own locks by the threads
 * running the tool. render takes snapshots of them and picks one outcome sentence per run.
 * list_home walks the home without following links, marks entries the suite laid out, and caps how
 * many it keeps.
 */
#include "transcript.h"

#include "message_text.h"
#include "utf8_path.h"
#include "whole_file.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace native_kiv::support {

namespace {

// Block and character devices, unknown and missing types all read as "other".
std::string type_of(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory:
      return "directory";
    case std::filesystem::file_type::regular:
      return "file";
    case std::filesystem::file_type::symlink:
      return "symlink";
    case std::filesystem::file_type::fifo:
      return "fifo";
    case std::filesystem::file_type::socket:
      return "socket";
    default:
      return "other";
  }
}

// Each trim keeps the smallest paths seen so far, so after the walk the kept entries are the first
// `limit` by path of all walked.
void keep_first(std::vector<HomeEntry>& entries, std::size_t limit) {
  std::ranges::sort(entries, {}, &HomeEntry::path);
  if (entries.size() > limit) entries.resize(limit);
}

}  // namespace

namespace {

// A file that cannot be read compares as empty.
std::string read_whole(const std::filesystem::path& path) {
  // An unreadable laid-out file with non-empty bytes thus shows as changed; one laid out empty
  // shows as unchanged.
  try {
    return read_whole_file(path);
  } catch (const std::system_error&) {
    return {};
  }
}

// Whose `entry` (at `relative` in the home) is: empty for the tool's.
std::string suite_mark(const std::filesystem::directory_entry& entry, const std::string& relative,
                       std::span<const LaidOut> laid_out) {
  const auto found =
      std::find_if(laid_out.begin(), laid_out.end(), [&](const LaidOut& suite) { return suite.path == relative; });
  if (found == laid_out.end()) return {};
  // is_regular_file and is_directory follow links, hence the link checks: a link put in place of a
  // laid-out entry counts as changed. An entry laid out with bytes must match them exactly; one
  // without bytes must still be a directory.
  const bool as_laid_out =
      found->bytes ? entry.is_regular_file() && !entry.is_symlink() && read_whole(entry.path()) == *found->bytes
                   : entry.is_directory() && !entry.is_symlink();
  return as_laid_out ? "laid out by the suite" : "laid out by the suite, changed since";
}

}  // namespace

HomeListing list_home(const std::filesystem::path& home, std::span<const LaidOut> laid_out, std::size_t limit) {
  HomeListing listing{utf8_text(home), {}, 0};
  // The capacity equals the trim threshold, so the vector never grows during the walk: with limit
  // 10 it holds at most 44 before being cut back to 10.
  listing.entries.reserve(4 * limit + 4);
  std::error_code error;
  // Links are listed as links and never followed: the tool may have planted
  // one that leads anywhere.
  std::filesystem::recursive_directory_iterator walk(home, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
  // Any error from opening or advancing the walk ends it; entries listed so far still appear.
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    const std::filesystem::directory_entry& entry = *walk;
    HomeEntry listed{
        generic_utf8_text(entry.path().lexically_relative(home)), type_of(entry.symlink_status().type()), {}, {}};
    listed.suite_mark = suite_mark(entry, listed.path, laid_out);
    // A size is shown only for a regular file that is not a link, and not when reading the size
    // fails.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::error_code size_error;
      const std::uintmax_t size = entry.file_size(size_error);
      if (!size_error) listed.size = size;
    }
    listing.entries.push_back(std::move(listed));
    // total counts every walked entry, trimmed ones too, so the listing can say how many more
    // there were.
    ++listing.total;
    // A tool may leave millions of files: keep only the first few by path.
    if (listing.entries.size() >= 4 * limit + 4) keep_first(listing.entries, limit);
  }
  // The final trim leaves at most `limit` entries, sorted by path.
  keep_first(listing.entries, limit);
  return listing;
}

// Output threads append here while render takes snapshots from another thread; every access holds
// the mutex.
void SharedText::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  text_.append(bytes);
}

void SharedText::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line).push_back('\n');
}

// Returns a copy taken under the lock, so the caller reads it without holding it.
std::string SharedText::snapshot() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::size_t SharedText::size() const {
  std::lock_guard lock(mutex_);
  return text_.size();
}

namespace {

// Program first, then arguments; render joins them with single spaces and quotes none.
std::vector<std::string> command_line_of(const process::SpawnRequest& request) {
  std::vector<std::string> words{request.program};
  words.insert(words.end(), request.args.begin(), request.args.end());
  return words;
}

}  // namespace

RunRecord::RunRecord(const process::SpawnRequest& request, std::optional<std::string> run_input, bool in_background)
    : command_line(command_line_of(request)),
      env_edits(request.env_edits),
      input(std::move(run_input)),
      background(in_background) {}

void RunRecord::failed(std::string why) {
  std::lock_guard lock(mutex_);
  progress_.failure = std::move(why);
}

void RunRecord::ended(const process::ExitStatus& seen) {
  std::lock_guard lock(mutex_);
  // The first status seen wins; later calls leave the status and its time alone.
  if (progress_.status) return;
  progress_.status = seen;
  progress_.seen_ended_after = std::chrono::steady_clock::now() - started;
}

void RunRecord::let_go() {
  std::lock_guard lock(mutex_);
  progress_.let_go_after = std::chrono::steady_clock::now() - started;
}

// The printed count is read before taking mutex_, so the output text's lock and this one are never
// held together. A run already ended keeps no ending by the case.
void RunRecord::ending_by_case() {
  const std::size_t printed = out.size();
  std::lock_guard lock(mutex_);
  if (progress_.status) return;
  progress_.ended_by_case_after = std::chrono::steady_clock::now() - started;
  progress_.printed_by_then = printed;
}

// Only the first call counts; the exit time is taken only when no status is known yet, as the pump
// notices the exit before the wait reaps it.
void RunRecord::held_open_after_exit() {
  std::lock_guard lock(mutex_);
  if (progress_.held_open_after_exit) return;
  progress_.held_open_after_exit = true;
  if (!progress_.status) progress_.exited_after = std::chrono::steady_clock::now() - started;
}

RunRecord::Progress RunRecord::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// For example, 1.5 ms of duration gives "1.5 ms".
std::string milliseconds_text(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

void Transcript::add(std::shared_ptr<RunRecord> run) {
  std::lock_guard lock(mutex_);
  runs_.push_back(std::move(run));
}

void Transcript::set_home_listing(HomeListing listing) {
  std::lock_guard lock(mutex_);
  home_ = std::move(listing);
}

void Transcript::note(std::string sentence) {
  std::lock_guard lock(mutex_);
  notes_.push_back(std::move(sentence));
}

bool Transcript::empty() const {
  std::lock_guard lock(mutex_);
  // True only with no runs, no notes and no home listing.
  return runs_.empty() && notes_.empty() && !home_;
}

namespace {

// Streams longer than this show their head and tail only.
constexpr std::size_t kExcerpt = 2048;

std::string excerpt(std::string_view bytes) {
  std::string shown = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  if (bytes.empty()) return shown;
  // Up to 4096 bytes are shown whole; 5000 bytes show as "5000 bytes, first and last 2048:" with
  // both ends. A cut through a multibyte character decodes to U+FFFD.
  if (bytes.size() <= 2 * kExcerpt) return shown + " " + quoted_form(decode(bytes));
  return shown + ", first and last " + std::to_string(kExcerpt) + ": " +
         quoted_form(decode(bytes.substr(0, kExcerpt))) + " ... " +
         quoted_form(decode(bytes.substr(bytes.size() - kExcerpt)));
}

std::string status_text(const process::ExitStatus& status) {
  // A signal outranks the code.
  if (status.signal != 0) return "killed by signal " + std::to_string(status.signal) + " (exit code -1)";
  return "exit code " + std::to_string(status.code);
}

std::string outcome(const RunRecord& run) {
  const RunRecord::Progress seen = run.progress();
  std::string text;
  // A failure to run outranks every other state; then the case ending it, then an exit whose
  // output stayed held open.
  if (!seen.failure.empty()) {
    text = seen.failure;
  } else if (seen.ended_by_case_after) {
    text = "still running when the case ended it, " + milliseconds_text(*seen.ended_by_case_after) +
           " after its start, having printed " + std::to_string(seen.printed_by_then) +
           (seen.printed_by_then == 1 ? " byte" : " bytes") + " to standard output by then";
    // The status may arrive after the case ended the run, and then follows it.
    if (seen.status) text += "; then " + status_text(*seen.status);
  } else if (!seen.status && seen.exited_after) {
    // Its status comes when it is reaped, once its output has closed.
    return "exited " + milliseconds_text(*seen.exited_after) + " after its start; its output still held open by a " +
           "process it left behind, " + milliseconds_text(std::chrono::steady_clock::now() - run.started) +
           " after its start";
  } else if (seen.status && seen.exited_after) {
    // The two held-open branches return at once, because each already tells of the held-open
    // output that the later suffix would repeat.
    return status_text(*seen.status) + " after " + milliseconds_text(*seen.exited_after) +
           "; output held open by a process it left behind until " + milliseconds_text(seen.seen_ended_after);
  } else if (!seen.status && seen.let_go_after) {
    text = "still running when the case let it go, " + milliseconds_text(*seen.let_go_after) + " after its start";
  } else if (!seen.status) {
    text = "still running, " + milliseconds_text(std::chrono::steady_clock::now() - run.started) + " after its start";
  } else if (run.background) {
    // A background run's end is observed by a poller, hence "seen".
    text = status_text(*seen.status) + ", seen " + milliseconds_text(seen.seen_ended_after) + " after its start";
  } else {
    text = status_text(*seen.status) + " after " + milliseconds_text(seen.seen_ended_after);
  }
  // Reached when the output was held open but the status was already known, so no exit time was
  // taken.
  if (seen.held_open_after_exit) text += "; output held open by a process it left behind";
  return text;
}

std::string home_listing(const HomeListing& home) {
  std::string report = "---- left in the sandbox home " + home.home + " (" + std::to_string(home.total) +
                       (home.total == 1 ? " entry) ----\n" : " entries) ----\n");
  for (const HomeEntry& entry : home.entries) {
    report += "    " + quoted_form(decode(entry.path)) + " " + entry.type;
    if (entry.size) report += ", " + std::to_string(*entry.size) + (*entry.size == 1 ? " byte" : " bytes");
    if (!entry.suite_mark.empty()) report += " (" + entry.suite_mark + ")";
    report += "\n";
  }
  if (home.total > home.entries.size()) {
    // For example, 50 walked with 10 kept gives "... and 40 more".
    report += "    ... and " + std::to_string(home.total - home.entries.size()) + " more\n";
  }
  return report;
}

}  // namespace

std::string Transcript::render() const {
  std::lock_guard lock(mutex_);
  std::string report;
  if (!runs_.empty()) {
    report = "---- what the tool did in this case (" + std::to_string(runs_.size()) +
             (runs_.size() == 1 ? " run) ----\n" : " runs) ----\n");
  }
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const RunRecord& run = *runs_[i];
    // Runs are numbered from 1 in the order they were added.
    report += "[" + std::to_string(i + 1) + "]";
    if (run.background) report += " (background)";
    for (const auto& word : run.command_line) report += " " + word;
    report += "\n    environment:";
    for (const auto& edit : run.env_edits) {
      // A set variable shows as NAME=value, unquoted; a removed one as -NAME.
      report += edit.value ? " " + edit.name + "=" + *edit.value : " -" + edit.name;
    }
    report += "\n    stdin: ";
    // With no bytes set, a run to completion gets an empty pipe, shown as none; a background run
    // inherits the suite's input.
    report += run.input ? excerpt(*run.input) : (run.background ? "inherited" : "none");
    report += "\n    " + outcome(run);
    report += "\n    stdout: " + excerpt(run.out.snapshot());
    report += "\n    stderr: " + excerpt(run.err.snapshot()) + "\n";
  }
  // Notes follow all runs, and the home listing comes last.
  for (const std::string& note : notes_) report += "note: " + note + "\n";
  if (home_) report += home_listing(*home_);
  return report;
}

}  // namespace native_kiv::support
