// Linux's alone: inotify, falling back to looking at an interval when the
// system's limits leave no inotify instance or watch for this poller.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "inbox_watcher.h"
#include "interval_watch.h"
#include "unique_fd.h"

namespace kiv {

namespace {

// The limit named by its setting, with its value where it can be read.
std::string limit_named(const std::string& setting) {
  std::ifstream file("/proc/sys/fs/inotify/" + setting);
  std::string value;
  std::string named = "fs.inotify." + setting;
  if (file >> value) named += " = " + value;
  return named;
}

// Which limit kept inotify from this poller, when one did: the instances of
// this user, or the watches; nullopt for any other failure. Too many open
// files of this process is not among them: looking at an interval would need
// one too.
std::optional<std::string> limit_reached(int error, bool making_instance) {
  if (making_instance && error == EMFILE) {
    const UniqueFd spare(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!spare && errno == EMFILE) return std::nullopt;
    return "no inotify instance is left to this user (" + limit_named("max_user_instances") + ")";
  }
  if (!making_instance && error == ENOSPC) {
    return "no inotify watch is left to this user (" + limit_named("max_user_watches") + ")";
  }
  return std::nullopt;
}

}  // namespace

struct InboxWatcher::State {
  UniqueFd inotify;
  int perch_watch = -1;
  bool gone_already = false;
  // Where inotify could not be had.
  std::optional<IntervalWatch> by_interval;
};

InboxWatcher::InboxWatcher(const PerchDir& perch) : state_(std::make_unique<State>()) {
  const std::filesystem::path inbox = perch.path() / perch_entry::kInbox;
  const auto fall_back = [&](const std::string& limit) {
    state_->inotify = UniqueFd();
    state_->by_interval.emplace(perch);
    warn(limit + ": looking for messages every " + std::to_string(IntervalWatch::kInterval.count()) + " ms instead");
  };
  state_->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC));
  if (!state_->inotify) {
    const int error = errno;
    if (const auto limit = limit_reached(error, /*making_instance=*/true)) {
      fall_back(*limit);
      return;
    }
    fail_with_errno("cannot watch " + inbox.string(), error);
  }
  // Writers only ever rename finished messages into the inbox, so IN_MOVED_TO
  // is the one arrival event. The *_SELF events and IN_IGNORED mean the inbox
  // or the perch went away: an interrupted stop renames the perch and may
  // never come to delete the inbox. A directory this poller holds open is
  // freed, and says IN_DELETE_SELF, only once the poller lets go of it; so
  // the perch also tells when its inbox is deleted or moved out of it, which
  // removing the perch or the whole store (rm -rf) does first.
  constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  const int inbox_watch = ::inotify_add_watch(state_->inotify.get(), inbox.c_str(), IN_MOVED_TO | kSelf);
  if (inbox_watch >= 0) {
    state_->perch_watch =
        ::inotify_add_watch(state_->inotify.get(), perch.path().c_str(), IN_DELETE | IN_MOVED_FROM | kSelf);
  }
  if (inbox_watch < 0 || state_->perch_watch < 0) {
    const int error = errno;
    if (const auto limit = limit_reached(error, /*making_instance=*/false)) {
      fall_back(*limit);
      return;
    }
    fail_with_errno("cannot watch " + inbox.string(), error);
  }
  const auto inbox_fd = perch.subdir(perch_entry::kInbox);
  state_->gone_already = !perch.in_place() || !inbox_fd || !names_same_directory(inbox, inbox_fd->get());
}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait(std::optional<std::chrono::milliseconds> at_most) {
  if (state_->by_interval) return state_->by_interval->wait(at_most);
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
      const bool inbox_left_perch = event->wd == state_->perch_watch &&
                                    (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0 &&
                                    std::strcmp(event->name, perch_entry::kInbox) == 0;
      if (inbox_left_perch) wake = Wake::perch_gone;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (wake == Wake::perch_gone) state_->gone_already = true;
    return wake;
  }
}

}  // namespace kiv
