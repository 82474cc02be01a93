#include "child_registry.h"

#include "read_some.h"
#include "system_features.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

namespace native_kiv::process {

namespace {

// The one registry of this process: the set of a process's children is
// process-wide by nature, like its signal dispositions.
std::atomic<ChildRegistry*> the_registry{nullptr};

// A fork bomb could keep adding children for ever; past this many rounds we
// give up on the ones still coming rather than hang the end of the program.
constexpr int kMaxSweeps = 1000;

void kill_with_group(pid_t pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void reap(pid_t pid) noexcept {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

#if HAVE_PROC_FILESYSTEM
// The text of `path`, as far as it can be read. Opened close-on-exec from
// birth, as every descriptor of a program whose cases start tools side by side.
std::string text_of(const std::string& path) {
  const UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file) return text;
  std::array<char, 4096> chunk;
  for (ReadStep step; (step = read_some(file.get(), chunk)).size > 0;) text.append(chunk.data(), step.size);
  return text;
}
#endif

// Every child of every thread of this process, the ones handed to us as
// their reaper included; empty where the system cannot list them. Without a
// reaper of descendants that loses nothing: every child is one we started,
// and entered.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
#if HAVE_PROC_FILESYSTEM
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream listing(text_of(std::string("/proc/self/task/") + task->d_name + "/children"));
    for (pid_t pid; listing >> pid;) children.push_back(pid);
  }
  ::closedir(tasks);
#endif
  return children;
}

}  // namespace

ChildRegistry::ChildRegistry() {
  [[maybe_unused]] ChildRegistry* previous = the_registry.exchange(this);
  assert(previous == nullptr && "one ChildRegistry per program");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTTIN, &ignore, &previous_ttin_);
  ::sigaction(SIGTTOU, &ignore, &previous_ttou_);
#if HAVE_CHILD_SUBREAPER
  // Orphans among our descendants come to us instead of to init. Failing
  // that (a very old kernel, or a system without the call), only what stays
  // in a child's group is ended.
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_reaper_);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

ChildRegistry::~ChildRegistry() {
  {
    std::lock_guard lock(mutex_);
    end_everything(/*reap_entered=*/true);
  }
#if HAVE_CHILD_SUBREAPER
  ::prctl(PR_SET_CHILD_SUBREAPER, was_reaper_);
#endif
  ::sigaction(SIGTTIN, &previous_ttin_, nullptr);
  ::sigaction(SIGTTOU, &previous_ttou_, nullptr);
  the_registry.store(nullptr);
}

void ChildRegistry::reap_orphans() noexcept {
  std::lock_guard lock(mutex_);
  const std::thread::id here = std::this_thread::get_id();
  std::erase_if(exited_, [&](const Exited& child) {
    if (child.owner != here) return false;
    kill_with_group(child.pid);
    reap(child.pid);
    if (const auto entered = std::ranges::find(children_, child.pid); entered != children_.end()) {
      children_.erase(entered);
    }
    return true;
  });
  for (pid_t pid : children_of_this_process()) {
    // Our own children are reaped by their owners; under the lock, every
    // other child is one handed to us.
    if (std::ranges::find(children_, pid) != children_.end()) continue;
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

void ChildRegistry::end_all_for_good() noexcept {
  std::unique_lock lock(mutex_);
  ending_ = true;
  // The entered children are not reaped here: their owners may be waiting
  // for them on other threads, and the program ends right after this.
  end_everything(/*reap_entered=*/false);
  // A killed process can still finish the system call it was in (a file
  // made in its home, say) after kill() returns. Once it is a zombie it has
  // done with everything; WNOWAIT leaves it for its owner to reap.
  for (pid_t pid : children_) {
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

void ChildRegistry::end_all() noexcept {
  const std::lock_guard lock(mutex_);
  end_everything(/*reap_entered=*/false);
}

void ChildRegistry::end_everything(bool reap_entered) noexcept {
  for (pid_t pid : children_) kill_with_group(pid);
  if (reap_entered) {
    for (pid_t pid : children_) reap(pid);
    children_.clear();
    exited_.clear();
  }
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    std::vector<pid_t> others = children_of_this_process();
    std::erase_if(others, [&](pid_t pid) { return std::ranges::find(children_, pid) != children_.end(); });
    if (others.empty()) return;
    for (pid_t pid : others) kill_with_group(pid);
    for (pid_t pid : others) reap(pid);
  }
}

void ChildRegistry::end_group_of_exited(ProcessId pid) noexcept {
  ChildRegistry* registry = the_registry.load();
  if (registry == nullptr) {
    // Still our zombie, unless a registry that has ended since reaped it
    // (its id may then be another process's by now).
    siginfo_t exited{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return;
    }
    if (exited.si_pid != pid) return;
    kill_with_group(pid);
    reap(pid);
    return;
  }
  std::lock_guard lock(registry->mutex_);
  registry->exited_.push_back({pid, std::this_thread::get_id()});
}

ProcessId ChildRegistry::spawn_registered(const std::function<Entry()>& spawn) {
  ChildRegistry* registry = the_registry.load();
  if (registry == nullptr) return spawn();
  std::unique_lock lock(registry->mutex_);
  // Ending: the program is about to end itself, and no child may start now.
  registry->never_.wait(lock, [registry] { return !registry->ending_; });
  const pid_t pid = spawn();
  registry->children_.push_back(pid);
  return pid;
}

}  // namespace native_kiv::process
