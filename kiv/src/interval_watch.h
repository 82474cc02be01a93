#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>

#include "inbox_watcher.h"
#include "store.h"
#include "unique_fd.h"

namespace kiv {

// Looks at the inbox again every kInterval: how a poller waits where the
// system tells it of no change (inbox_watcher_interval.cpp), and where it
// would but cannot now (inbox_watcher_inotify.cpp, once the system's limits
// are reached). A look asks only for the inbox's modification time; the
// poller is sent to list the inbox when that moved, or is too recent to
// tell a later change in the same tick of the file system's clock, and at
// least once every kFullLook. Ends with perch_gone once the perch or its
// inbox is no longer the directory held: removed, renamed or replaced.
class IntervalWatch {
 public:
  // Well within the 2 s a wake may take, at a cost of a few system calls a
  // look.
  static constexpr auto kInterval = std::chrono::milliseconds(50);
  // A file system whose clock is not this machine's may stamp two changes
  // alike however far apart they are from here; a listing this often finds
  // what such a change brought.
  static constexpr auto kFullLook = std::chrono::seconds(1);

  // Throws a Failure when the inbox cannot be opened.
  explicit IntervalWatch(const PerchDir& perch);

  // With `at_most`, a wait that lasts that long ends as a rescan.
  InboxWatcher::Wake wait(std::optional<std::chrono::milliseconds> at_most);

 private:
  bool inbox_may_have_changed();

  const PerchDir& perch_;
  std::filesystem::path inbox_;
  UniqueFd inbox_fd_;
  std::optional<std::time_t> modified_;  // the inbox's, at the last look
  std::time_t rescanned_at_ = 0;         // when the poller was last sent to list it
  std::chrono::steady_clock::time_point last_full_look_;
};

}  // namespace kiv
