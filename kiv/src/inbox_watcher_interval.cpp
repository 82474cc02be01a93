#include <cerrno>
#include <chrono>
#include <thread>

#include "diagnostics.h"
#include "inbox_watcher.h"

namespace kiv {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(50);

}  // namespace

// Without a change-notification interface the inbox is looked at again every
// kInterval; the perch or its inbox no longer being the directories we hold
// means the perch went away.
struct InboxWatcher::State {
  const PerchDir& perch;
  std::filesystem::path inbox;
  UniqueFd inbox_fd;
};

InboxWatcher::InboxWatcher(const PerchDir& perch) : state_() {
  auto inbox_fd = perch.subdir(perch_entry::kInbox);
  if (!inbox_fd) fail_with_errno("cannot watch " + (perch.path() / perch_entry::kInbox).string(), ENOENT);
  state_.reset(new State{perch, perch.path() / perch_entry::kInbox, std::move(*inbox_fd)});
}

InboxWatcher::~InboxWatcher() = default;

// Every wait here is shorter than any end a caller gives it.
InboxWatcher::Wake InboxWatcher::wait(std::optional<std::chrono::milliseconds>) {
  std::this_thread::sleep_for(kInterval);
  const bool same = state_->perch.in_place() && names_same_directory(state_->inbox, state_->inbox_fd.get());
  return same ? Wake::rescan : Wake::perch_gone;
}

}  // namespace kiv
