#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "failure.h"
#include "inbox_watcher.h"
#include "unique_fd.h"

namespace kiv {

struct InboxWatcher::State {
  UniqueFd inotify;
};

InboxWatcher::InboxWatcher(const std::filesystem::path& inbox) : state_(std::make_unique<State>()) {
  state_->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC));
  if (!state_->inotify) fail_with_errno("cannot watch " + inbox.string(), errno);
  // Writers only ever rename finished messages into the inbox, so IN_MOVED_TO
  // is the one arrival event; the *_SELF events and IN_IGNORED mean the inbox
  // itself went away.
  constexpr std::uint32_t kMask = IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(state_->inotify.get(), inbox.c_str(), kMask) < 0) {
    fail_with_errno("cannot watch " + inbox.string(), errno);
  }
}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = ::read(state_->inotify.get(), events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_with_errno("cannot wait for messages", errno);
    Wake wake = Wake::rescan;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
      // IN_Q_OVERFLOW needs nothing special: every wake rescans in full.
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) wake = Wake::inbox_gone;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return wake;
  }
}

}  // namespace kiv
