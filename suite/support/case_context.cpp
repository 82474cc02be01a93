/*
 * Keeps a per-thread pointer to the context of the case running on the thread, set by CaseScope
 * and put back when the scope ends, so scopes nest. The free functions read it to send run
 * records, notes, tool-start turns and hang watches to that case; without a case, or outside a
 * suite program, they do nothing or return an empty value.
 */
#include "case_context.h"

#include <utility>

namespace native_kiv::support {

namespace {

thread_local const CaseContext* current = nullptr;

}  // namespace

// The thread is pointed at the scope's own copy of the context, so the pointer stays valid exactly
// as long as the scope lives.
CaseScope::CaseScope(CaseContext context) noexcept : context_(context), previous_(std::exchange(current, &context_)) {}

// Putting back the previous pointer, rather than nullptr, hands the thread back to an enclosing
// case.
CaseScope::~CaseScope() { current = previous_; }

const CaseContext* current_case() noexcept { return current; }

std::shared_ptr<RunRecord> record_run(const process::SpawnRequest& request, std::optional<std::string> input,
                                      bool background) {
  auto record = std::make_shared<RunRecord>(request, std::move(input), background);
  // With no case running, the record is still made and returned but kept in no transcript.
  if (current != nullptr) current->transcript.add(record);
  return record;
}

void wait_for_tool_start_turn() {
  if (current == nullptr || current->starts == nullptr) return;
  const auto waited = current->starts->wait_for_turn(&current->transcript);
  // held_back points into the case's outcome, so the wait is taken out of the case's duration.
  if (current->held_back != nullptr) *current->held_back += waited;
}

ToolStarts::Window hold_other_tool_starts_for(std::chrono::steady_clock::duration length) {
  if (current == nullptr || current->starts == nullptr) return {};
  return current->starts->open_window(&current->transcript, length);
}

void note_in_record(std::string sentence) {
  if (current != nullptr) current->transcript.note(std::move(sentence));
}

HangWatch::Wait watch_for_hang(process::ProcessId pid, const RunRecord& run,
                               std::chrono::steady_clock::time_point since) {
  if (current == nullptr || current->hangs == nullptr) return {};
  return current->hangs->watch(current->name, pid, since, current->transcript, run);
}

}  // namespace native_kiv::support
