#include "inbox_watcher.h"
#include "interval_watch.h"

namespace kiv {

// Without a change-notification interface the inbox is looked at again at
// an interval.
struct InboxWatcher::State {
  IntervalWatch watch;
};

InboxWatcher::InboxWatcher(const PerchDir& perch) : state_(new State{IntervalWatch(perch)}) {}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait(std::optional<std::chrono::milliseconds> at_most) {
  return state_->watch.wait(at_most);
}

}  // namespace kiv
