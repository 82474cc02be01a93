/*
 * Keeps the open readiness windows in one mutex-guarded list, each with its closing time and the
 * owners it opened beside. open_window prunes expired windows and pairs the new one with every
 * survivor; wait_for_turn sleeps until the latest window holding back its starter closes; a Window
 * going away erases its entry and wakes all waiters.
 */
#include "tool_starts.h"

#include <algorithm>
#include <utility>

namespace native_kiv::support {

// The moved-from Window keeps a null pointer, so only one of the two closes the window.
ToolStarts::Window::Window(Window&& other) noexcept : starts_(std::exchange(other.starts_, nullptr)), id_(other.id_) {}

ToolStarts::Window::~Window() {
  if (starts_ != nullptr) starts_->close(id_);
}

ToolStarts::Window ToolStarts::open_window(const void* owner, std::chrono::steady_clock::duration length) {
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(open_, [&](const Open& window) { return window.closes <= now; });
  Open opened{next_id_++, owner, now + length, {}};
  // Pairing runs both ways: with A open, B opening adds B to A's list and A to B's, so neither
  // holds the other back.
  for (Open& window : open_) {
    window.beside.push_back(owner);
    opened.beside.push_back(window.owner);
  }
  open_.push_back(std::move(opened));
  return Window(this, open_.back().id);
}

std::chrono::steady_clock::duration ToolStarts::wait_for_turn(const void* starter) {
  const auto asked = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(open_, [&](const Open& window) { return window.closes <= now; });
    auto last_close = std::chrono::steady_clock::time_point::min();
    for (const Open& window : open_) {
      if (window.owner == starter || std::ranges::find(window.beside, starter) != window.beside.end()) continue;
      last_close = std::max(last_close, window.closes);
    }
    if (last_close == std::chrono::steady_clock::time_point::min()) return std::chrono::steady_clock::now() - asked;
    // Woken early by close or spuriously, the loop prunes and recomputes, so a window that went
    // away stops the wait at once.
    closed_.wait_until(lock, last_close);
  }
}

void ToolStarts::close(std::uint64_t id) noexcept {
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const Open& window) { return window.id == id; });
  }
  // An id already pruned as expired erases nothing, and the notify is then harmless.
  closed_.notify_all();
}

}  // namespace native_kiv::support
