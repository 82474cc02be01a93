#include "interval_watch.h"

#include <cerrno>
#include <thread>

#include "diagnostics.h"

namespace kiv {

IntervalWatch::IntervalWatch(const PerchDir& perch) : perch_(perch), inbox_(perch.path() / perch_entry::kInbox) {
  auto inbox_fd = perch.subdir(perch_entry::kInbox);
  if (!inbox_fd) fail_with_errno("cannot watch " + inbox_.string(), ENOENT);
  inbox_fd_ = std::move(*inbox_fd);
}

InboxWatcher::Wake IntervalWatch::wait() {
  std::this_thread::sleep_for(kInterval);
  const bool same = perch_.in_place() && names_same_directory(inbox_, inbox_fd_.get());
  return same ? InboxWatcher::Wake::rescan : InboxWatcher::Wake::perch_gone;
}

}  // namespace kiv
