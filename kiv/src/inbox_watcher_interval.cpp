#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "failure.h"
#include "inbox_watcher.h"

namespace kiv {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(50);

}  // namespace

// Without a change-notification interface the inbox is looked at again every
// kInterval; a different inode at the same path means it was replaced.
struct InboxWatcher::State {
  std::filesystem::path inbox;
  dev_t device = 0;
  ino_t inode = 0;
};

InboxWatcher::InboxWatcher(const std::filesystem::path& inbox) : state_(std::make_unique<State>()) {
  struct stat info {};
  if (::stat(inbox.c_str(), &info) != 0) fail_with_errno("cannot watch " + inbox.string(), errno);
  *state_ = State{inbox, info.st_dev, info.st_ino};
}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait() {
  std::this_thread::sleep_for(kInterval);
  struct stat info {};
  const bool same = ::stat(state_->inbox.c_str(), &info) == 0 && info.st_dev == state_->device &&
                    info.st_ino == state_->inode;
  return same ? Wake::rescan : Wake::inbox_gone;
}

}  // namespace kiv
