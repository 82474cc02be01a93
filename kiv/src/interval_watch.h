#pragma once

#include <chrono>
#include <filesystem>

#include "inbox_watcher.h"
#include "store.h"
#include "unique_fd.h"

namespace kiv {

// Looks at the inbox again every kInterval: how a poller waits where the
// system tells it of no change (inbox_watcher_interval.cpp), and where it
// would but cannot now (inbox_watcher_inotify.cpp, once the system's limits
// are reached). Ends with perch_gone once the perch or its inbox is no
// longer the directory held: removed, renamed or replaced.
class IntervalWatch {
 public:
  // Well within the 2 s a wake may take, at a cost of a few system calls a
  // look.
  static constexpr auto kInterval = std::chrono::milliseconds(50);

  // Throws a Failure when the inbox cannot be opened.
  explicit IntervalWatch(const PerchDir& perch);

  InboxWatcher::Wake wait();

 private:
  const PerchDir& perch_;
  std::filesystem::path inbox_;
  UniqueFd inbox_fd_;
};

}  // namespace kiv
