/*
 * Carries one stream's bytes to the descriptor its plan's route picks, as they arrive; with an
 * edit function it holds bytes back until a line feed, so each whole line is edited. Both `end`
 * and a direct call to `finish` flush any last partial line, then write `then_write` to the sink's
 * own stream.
 */
#include "stream_sink.h"

#include "own_streams.h"

namespace native_kiv::selftest {

namespace {

// Route::nowhere gives -1, which `forward` takes as dropping the bytes.
int target_of(Route route, int own_fd, int other_fd) {
  switch (route) {
    case Route::same: return own_fd;
    case Route::other: return other_fd;
    case Route::nowhere: break;
  }
  return -1;
}

}  // namespace

StreamSink::StreamSink(const StreamPlan& plan, int own_fd, int other_fd) noexcept
    : plan_(plan), own_fd_(own_fd), target_fd_(target_of(plan.route, own_fd, other_fd)) {}

void StreamSink::take(std::string_view bytes) {
  if (plan_.edit == nullptr) {
    forward(bytes);
    return;
  }
  pending_.append(bytes);
  std::size_t start = 0;
  // Pending "a\nb" forwards "a\n" edited and keeps "b"; erasing once after the loop keeps the
  // indexes valid.
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    forward(plan_.edit(std::string_view(pending_).substr(start, end + 1 - start)));
  }
  pending_.erase(0, start);
}

void StreamSink::end(std::error_code) { finish(); }

void StreamSink::finish() {
  // Only an edited stream holds bytes back: a last line without a line feed.
  if (!pending_.empty()) forward(plan_.edit(pending_));
  pending_.clear();
  // This goes to our own stream even when the real bytes were routed elsewhere or nowhere.
  write_all(own_fd_, plan_.then_write);
}

void StreamSink::forward(std::string_view bytes) const {
  if (target_fd_ >= 0) write_all(target_fd_, bytes);
}

}  // namespace native_kiv::selftest
