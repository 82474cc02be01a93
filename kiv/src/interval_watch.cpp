#include "interval_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "diagnostics.h"

namespace kiv {
namespace {

// How far apart two changes may be and still get the same modification
// time: a file system keeps whole seconds at best, some two, and its clock
// may lag this process's by a tick.
constexpr std::time_t kSameStampSeconds = 2;

}  // namespace

IntervalWatch::IntervalWatch(const PerchDir& perch) : perch_(perch), inbox_(perch.path() / perch_entry::kInbox) {
  auto inbox_fd = perch.subdir(perch_entry::kInbox);
  if (!inbox_fd) fail_with_errno("cannot watch " + inbox_.string(), ENOENT);
  inbox_fd_ = std::move(*inbox_fd);
  // The poller lists the inbox once this is made.
  inbox_may_have_changed();
  rescanned_at_ = std::time(nullptr);
  last_full_look_ = std::chrono::steady_clock::now();
}

InboxWatcher::Wake IntervalWatch::wait(std::optional<std::chrono::milliseconds> at_most) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kInterval);
    if (!perch_.in_place() || !names_same_directory(inbox_, inbox_fd_.get())) return InboxWatcher::Wake::perch_gone;
    const auto now = std::chrono::steady_clock::now();
    const bool changed = inbox_may_have_changed();
    if (changed || now - last_full_look_ >= kFullLook || (at_most && now - start >= *at_most)) {
      rescanned_at_ = std::time(nullptr);
      last_full_look_ = now;
      return InboxWatcher::Wake::rescan;
    }
  }
}

// A change made after the poller last listed the inbox has a modification
// time other than the one seen then, or one as late as that listing.
bool IntervalWatch::inbox_may_have_changed() {
  struct stat info {};
  if (::fstat(inbox_fd_.get(), &info) != 0) return true;  // the listing will tell
  const bool moved = !modified_ || *modified_ != info.st_mtime;
  modified_ = info.st_mtime;
  return moved || info.st_mtime >= rescanned_at_ - kSameStampSeconds;
}

}  // namespace kiv
