#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "diagnostics.h"
#include "inbox_watcher.h"
#include "unique_fd.h"

namespace kiv {

struct InboxWatcher::State {
  UniqueFd inotify;
  bool gone_already = false;
};

InboxWatcher::InboxWatcher(const PerchDir& perch) : state_(std::make_unique<State>()) {
  const std::filesystem::path inbox = perch.path() / perch_entry::kInbox;
  state_->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC));
  if (!state_->inotify) fail_with_errno("cannot watch " + inbox.string(), errno);
  // Writers only ever rename finished messages into the inbox, so IN_MOVED_TO
  // is the one arrival event. The *_SELF events and IN_IGNORED mean the inbox
  // or the perch went away: an interrupted stop renames the perch and may
  // never come to delete the inbox.
  constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(state_->inotify.get(), inbox.c_str(), IN_MOVED_TO | kSelf) < 0 ||
      ::inotify_add_watch(state_->inotify.get(), perch.path().c_str(), kSelf) < 0) {
    fail_with_errno("cannot watch " + inbox.string(), errno);
  }
  const auto inbox_fd = perch.subdir(perch_entry::kInbox);
  state_->gone_already = !perch.in_place() || !inbox_fd || !names_same_directory(inbox, inbox_fd->get());
}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait(std::optional<std::chrono::milliseconds> at_most) {
  if (state_->gone_already) return Wake::perch_gone;
  // Only a wait with an end asks poll(2) first; the usual one costs the read
  // alone.
  if (at_most) {
    pollfd events{state_->inotify.get(), POLLIN, 0};
    const int ready = ::poll(&events, 1, static_cast<int>(at_most->count()));
    if (ready < 0 && errno != EINTR) fail_with_errno("cannot wait for messages", errno);
    if (ready <= 0) return Wake::rescan;
  }
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = ::read(state_->inotify.get(), events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_with_errno("cannot wait for messages", errno);
    Wake wake = Wake::rescan;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
      // IN_Q_OVERFLOW needs nothing special: every wake rescans in full.
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) wake = Wake::perch_gone;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (wake == Wake::perch_gone) state_->gone_already = true;
    return wake;
  }
}

}  // namespace kiv
