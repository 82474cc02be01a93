#include "child_registry.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>

namespace native_kiv::process {

namespace {

// The one registry of this process, like the POSIX one.
std::atomic<ChildRegistry*> the_registry{nullptr};

// A fork bomb could keep adding processes to a job for ever; past this many
// rounds we give up on the ones still coming rather than hang the end of
// the program (closing the job's last handle ends them then).
constexpr int kMaxSweeps = 1000;

bool job_is_empty(HANDLE job) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  // A job the system cannot tell about counts as empty: nothing more could be done about it.
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return true;
  }
  return accounting.ActiveProcesses == 0;
}

// Terminates `job` and returns once every process in it has ended.
// Termination is asynchronous, and a process may still be starting another.
void end_job(HANDLE job) noexcept {
  for (int sweep = 0; sweep < kMaxSweeps && !job_is_empty(job); ++sweep) {
    TerminateJobObject(job, 1);
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids{};
    // Too many to list at once (ERROR_MORE_DATA) still lists the first ones.
    QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr);
    const ULONG_PTR* listed = ids.list.ProcessIdList;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
      const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(listed[i])));
      // Gone already when it cannot be opened.
      if (process) WaitForSingleObject(process.get(), INFINITE);
    }
  }
}

}  // namespace

ChildRegistry::ChildRegistry() {
  [[maybe_unused]] ChildRegistry* previous = the_registry.exchange(this);
  assert(previous == nullptr && "one ChildRegistry per program");
}

ChildRegistry::~ChildRegistry() {
  {
    std::lock_guard lock(mutex_);
    end_everything(/*reap_entered=*/true);
  }
  the_registry.store(nullptr);
}

void ChildRegistry::reap_orphans() noexcept {
  std::lock_guard lock(mutex_);
  drop_finished();
}

void ChildRegistry::end_all_for_good() noexcept {
  std::unique_lock lock(mutex_);
  ending_ = true;
  // The entered children are not forgotten here: their owners may be
  // waiting for them on other threads, and the program ends right after this.
  end_everything(/*reap_entered=*/false);
}

void ChildRegistry::end_all() noexcept {
  const std::lock_guard lock(mutex_);
  end_everything(/*reap_entered=*/false);
}

void ChildRegistry::end_everything(bool reap_entered) noexcept {
  for (Entry& child : children_) TerminateJobObject(child.job.get(), 1);
  for (Entry& child : children_) {
    if (child.process) WaitForSingleObject(child.process.get(), INFINITE);
    end_job(child.job.get());
  }
  if (reap_entered) children_.clear();
}

void ChildRegistry::drop_finished() noexcept {
  std::erase_if(children_, [](const Entry& child) { return child.pid == kNoProcess && job_is_empty(child.job.get()); });
}

ProcessId ChildRegistry::spawn_registered(const std::function<Entry()>& spawn) {
  ChildRegistry* registry = the_registry.load();
  if (registry == nullptr) return spawn().pid;
  std::unique_lock lock(registry->mutex_);
  // Ending: the program is about to end itself, and no child may start now.
  registry->never_.wait(lock, [registry] { return !registry->ending_; });
  Entry entry = spawn();
  const ProcessId pid = entry.pid;
  registry->children_.push_back(std::move(entry));
  return pid;
}

void ChildRegistry::forget(ProcessId pid) noexcept {
  ChildRegistry* registry = the_registry.load();
  if (registry == nullptr) return;
  std::lock_guard lock(registry->mutex_);
  const auto found = std::ranges::find(registry->children_, pid, &Entry::pid);
  if (found != registry->children_.end()) {
    // Its job is kept while anything the child left in it runs, to be ended
    // at the registry's end.
    found->pid = kNoProcess;
    found->process.reset();
  }
  registry->drop_finished();
}

bool ChildRegistry::keeps_children() noexcept { return the_registry.load() != nullptr; }

}  // namespace native_kiv::process
