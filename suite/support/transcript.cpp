#include "transcript.h"

#include "decode.h"
#include "quoted_form.h"

#include <cstdio>

namespace native_kiv::support {

namespace {

// The case running on this thread: cases take no arguments, so the runs they
// make find their transcript here. Only TranscriptScope sets it.
thread_local Transcript* current_transcript = nullptr;

// Streams longer than this show their head and tail only.
constexpr std::size_t kExcerpt = 2048;

std::string excerpt(std::string_view bytes) {
  std::string shown = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  if (bytes.empty()) return shown;
  if (bytes.size() <= 2 * kExcerpt) return shown + " " + quoted_form(decode(bytes));
  return shown + ", first and last " + std::to_string(kExcerpt) + ": " + quoted_form(decode(bytes.substr(0, kExcerpt))) +
         " ... " + quoted_form(decode(bytes.substr(bytes.size() - kExcerpt)));
}

std::string outcome(const RunRecord& run) {
  if (!run.failure.empty()) return run.failure;
  if (!run.status) return "still running when the case let it go";
  if (run.status->signal != 0) return "killed by signal " + std::to_string(run.status->signal) + " (exit code -1)";
  return "exit code " + std::to_string(run.status->code);
}

std::string milliseconds(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

}  // namespace

std::string Transcript::render() const {
  std::string report = "---- what the tool did in this case (" + std::to_string(runs_.size()) +
                       (runs_.size() == 1 ? " run) ----\n" : " runs) ----\n");
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const RunRecord& run = runs_[i];
    report += "[" + std::to_string(i + 1) + "]";
    if (run.background) report += " (background)";
    for (const auto& word : run.command_line) report += " " + word;
    report += "\n    environment:";
    for (const auto& edit : run.env_edits) {
      report += edit.value ? " " + edit.name + "=" + *edit.value : " -" + edit.name;
    }
    report += "\n    stdin: ";
    report += run.input ? excerpt(*run.input) : (run.background ? "inherited" : "none");
    report += "\n    " + outcome(run) + " after " + milliseconds(run.duration);
    report += "\n    stdout: " + excerpt(run.out);
    report += "\n    stderr: " + excerpt(run.err) + "\n";
  }
  return report;
}

TranscriptScope::TranscriptScope(Transcript& transcript) noexcept
    : previous_(std::exchange(current_transcript, &transcript)) {}

TranscriptScope::~TranscriptScope() { current_transcript = previous_; }

void record_run(RunRecord record) {
  if (current_transcript != nullptr) current_transcript->add(std::move(record));
}

}  // namespace native_kiv::support
