#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "store.h"

namespace kiv {

// Tells a poller when to look at its inbox again. Wakes are hints, not a
// record of what arrived: after every wake the poller rescans the inbox.
// Where the system has inotify it is used (inbox_watcher_inotify.cpp), and
// where this user's inotify instances or watches run out the poller looks
// again at a short interval (interval_watch.h); Windows uses
// ReadDirectoryChangesW (inbox_watcher_windows.cpp); a system with neither
// looks at the interval (inbox_watcher_interval.cpp).
class InboxWatcher {
 public:
  enum class Wake {
    rescan,      // something may have arrived
    perch_gone,  // the perch or its inbox was removed, renamed or replaced
  };

  // Starts watching the inbox of `perch`, and the perch itself; from the
  // moment this returns, no arrival is missed. Throws a Failure when they
  // cannot be watched.
  explicit InboxWatcher(const PerchDir& perch);
  InboxWatcher(const InboxWatcher&) = delete;
  InboxWatcher& operator=(const InboxWatcher&) = delete;
  ~InboxWatcher();

  // Blocks until the next wake; with `at_most`, a wait that lasts that long
  // ends as a rescan.
  Wake wait(std::optional<std::chrono::milliseconds> at_most = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv
