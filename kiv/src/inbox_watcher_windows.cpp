#include <windows.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "diagnostics.h"
#include "file_io.h"
#include "inbox_watcher.h"

namespace kiv {
namespace {

// A watch on a directory reports what happens inside it, not to it: whether
// the perch was removed or renamed is looked at between wakes, this often.
constexpr DWORD kPerchCheckMs = 100;

}  // namespace

// ReadDirectoryChangesW on the inbox, overlapped, so that the wait can also
// time out to look at the perch. Once the first request is made the system
// records changes between requests, so nothing that arrives while the
// poller hands out is missed.
struct InboxWatcher::State {
  const PerchDir& perch;
  std::filesystem::path inbox;
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  alignas(DWORD) std::array<char, 16 * 1024> changes{};
  // A request is under way: until it completes or is cancelled, the system
  // may still write to `changes` and `overlapped`.
  bool pending = false;
  bool gone_already = false;

  State(const PerchDir& watched, std::filesystem::path inbox_path) : perch(watched), inbox(std::move(inbox_path)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (dir != INVALID_HANDLE_VALUE) {
      if (pending && ::CancelIoEx(dir, &overlapped)) {
        DWORD ignored = 0;
        ::GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
      }
      ::CloseHandle(dir);
    }
    if (event != nullptr) ::CloseHandle(event);
  }

  // Asks for the next changes; false when the inbox can no longer be watched.
  bool request() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    pending = ::ReadDirectoryChangesW(dir, changes.data(), static_cast<DWORD>(changes.size()), FALSE,
                                      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped,
                                      nullptr) != 0;
    return pending;
  }

  bool perch_in_place() const {
    const auto inbox_fd = perch.subdir(perch_entry::kInbox);
    return perch.in_place() && inbox_fd && names_same_directory(inbox, inbox_fd->get());
  }
};

InboxWatcher::InboxWatcher(const PerchDir& perch)
    : state_(std::make_unique<State>(perch, perch.path() / perch_entry::kInbox)) {
  State& state = *state_;
  const std::string what = "cannot watch " + utf8_of(state.inbox);
  state.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state.event == nullptr) fail_with_errno(what, ENOMEM);
  // Shares deletion like every other handle on the store, so that a stop can
  // rename and delete the perch while it is watched.
  state.dir = ::CreateFileW(state.inbox.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OVERLAPPED, nullptr);
  if (state.dir == INVALID_HANDLE_VALUE) fail_with_errno(what, ENOENT);
  if (!state.request()) fail_with_errno(what, EIO);
  state.gone_already = !state.perch_in_place();
}

InboxWatcher::~InboxWatcher() = default;

InboxWatcher::Wake InboxWatcher::wait(std::optional<std::chrono::milliseconds> at_most) {
  State& state = *state_;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (state.gone_already) return Wake::perch_gone;
    const DWORD outcome = ::WaitForSingleObject(state.event, kPerchCheckMs);
    if (outcome == WAIT_TIMEOUT) {
      state.gone_already = !state.perch_in_place();
      if (!state.gone_already && at_most && std::chrono::steady_clock::now() - start >= *at_most) return Wake::rescan;
      continue;
    }
    if (outcome != WAIT_OBJECT_0) fail_with_errno("cannot wait for messages", EIO);
    DWORD bytes = 0;
    ::GetOverlappedResult(state.dir, &state.overlapped, &bytes, FALSE);
    state.pending = false;
    ::ResetEvent(state.event);
    // What arrived does not matter (every wake rescans in full), nor does an
    // overflow of the change buffer; a watch that cannot go on means the
    // inbox went.
    state.gone_already = !state.request() || !state.perch_in_place();
    if (state.gone_already) return Wake::perch_gone;
    return Wake::rescan;
  }
}

}  // namespace kiv
