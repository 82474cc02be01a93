#include "late_poller.h"

#include "printed_report.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace native_kiv::selftest {

namespace {

// One tool run as a case's transcript shows it: "[<n>]", " (background)" for a
// poller, the command line, then indented lines (environment, stdin, its
// outcome, stdout, stderr).
struct RecordedRun {
  bool background = false;
  // The command line's words, the program's path first.
  std::vector<std::string> words;
  std::string outcome;
  std::string out;
  std::string err;
};

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The command line of a run's first line, or nullopt for any other line.
std::optional<std::string_view> run_header(std::string_view line, bool& background) {
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  const std::string_view number = line.substr(1, close - 1);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(close + 2);
  constexpr std::string_view kBackground = "(background) ";
  background = rest.starts_with(kBackground);
  if (background) rest.remove_prefix(kBackground.size());
  return rest;
}

std::vector<RecordedRun> recorded_runs(std::string_view report) {
  std::vector<RecordedRun> runs;
  bool in_run = false;
  for (const std::string& line : lines_of(std::string(report))) {
    bool background = false;
    if (const std::optional<std::string_view> command = run_header(line, background)) {
      RecordedRun& run = runs.emplace_back();
      run.background = background;
      run.words = words_of(*command);
      in_run = true;
      continue;
    }
    constexpr std::string_view kIndent = "    ";
    if (!in_run || !line.starts_with(kIndent)) {
      in_run = false;
      continue;
    }
    const std::string_view text = std::string_view(line).substr(kIndent.size());
    RecordedRun& run = runs.back();
    if (text.starts_with("stdout: ")) {
      run.out = text;
    } else if (text.starts_with("stderr: ")) {
      run.err = text;
    } else if (!text.starts_with("environment:") && !text.starts_with("stdin: ")) {
      run.outcome = text;
    }
  }
  return runs;
}

// The identity a run of `poll <id> --setup ...` sets up; nullopt for any
// other command line.
std::optional<std::string> setup_poll_id(const RecordedRun& run) {
  if (run.words.empty()) return std::nullopt;
  const auto poll = std::find(std::next(run.words.begin()), run.words.end(), "poll");
  if (poll == run.words.end() || std::next(poll) == run.words.end()) return std::nullopt;
  if (std::find(std::next(poll, 2), run.words.end(), "--setup") == run.words.end()) return std::nullopt;
  return *std::next(poll);
}

bool is_id_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether `text` holds the token NO_PERCH:<id> for `id` itself, not for an
// identity that begins with it.
bool says_no_perch(std::string_view text, const std::string& id) {
  const std::string token = "NO_PERCH:" + id;
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const std::size_t after = at + token.size();
    if (after == text.size() || !is_id_character(text[after])) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) text += (i == from ? "" : " ") + words[i];
  return text;
}

}  // namespace

std::optional<std::string> late_poller_in(std::string_view report) {
  const std::vector<RecordedRun> runs = recorded_runs(report);
  for (auto poller = runs.begin(); poller != runs.end(); ++poller) {
    if (!poller->background) continue;
    const std::optional<std::string> id = setup_poll_id(*poller);
    // A poller that ended by itself ended for reasons of its own.
    if (!id || !poller->outcome.starts_with("still running")) continue;
    for (auto send = std::next(poller); send != runs.end(); ++send) {
      const bool names_id =
          send->words.size() > 1 && std::find(send->words.begin() + 1, send->words.end(), *id) != send->words.end();
      if (send->background || !names_id || !(says_no_perch(send->err, *id) || says_no_perch(send->out, *id))) {
        continue;
      }
      return "its background poller (" + joined(poller->words, 1) + ") was not ready within its window: `" +
             joined(send->words, 1) + "` found no perch " + *id + " (NO_PERCH:" + *id + "); the poller, " +
             poller->outcome + ", " + poller->out + ", " + poller->err;
    }
  }
  return std::nullopt;
}

std::optional<std::string> late_poller_reason(std::span<const CaseEndedOtherwise> cases) {
  if (cases.empty()) return std::nullopt;
  std::string reason;
  for (const CaseEndedOtherwise& ended : cases) {
    const std::optional<std::string> late = late_poller_in(ended.report);
    if (!late) return std::nullopt;
    reason += (reason.empty() ? "case " : "; case ") + ended.name + ": " + *late;
  }
  return reason;
}

}  // namespace native_kiv::selftest
