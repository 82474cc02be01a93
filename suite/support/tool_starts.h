#pragma once

// The tool starts of a run's cases, held back while a poller gets ready.
//
// A case that starts a poller gives it a fixed pause to be ready (500 ms)
// before it sends it anything. A tool whose start costs processor time (an
// interpreter's, say) takes longer to get ready when the starts of the cases
// beside it take that time from it, and then fails side by side where it
// passes alone. So while a case's readiness window is open, the other cases
// start no tool; their starts wait for it to close, which it does at its end
// or when its case lets go of it, whichever comes first. The wait is bounded
// by the windows themselves: nothing waits for anything but the clock.
//
// Two cases whose windows are open at once get their pollers ready side by
// side, and hold back neither the other's poller start nor its later steps:
// were one case's next send held back by the other's window, the fixed
// pauses of the case after that send would all come later, and the run,
// which takes as long as its longest case, with them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace native_kiv::support {

class ToolStarts {
 public:
  // One case's window, open from its making for its length, or until it goes.
  class Window {
   public:
    Window() = default;
    Window(Window&& other) noexcept;
    Window& operator=(Window&&) = delete;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

   private:
    friend class ToolStarts;
    Window(ToolStarts* starts, std::uint64_t id) noexcept : starts_(starts), id_(id) {}
    ToolStarts* starts_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Waits while a window of a case other than `starter` is open; gives how
  // long it waited.
  std::chrono::steady_clock::duration wait_for_turn(const void* starter);
  // Opens a window of `owner` for `length`, beside those open now.
  [[nodiscard]] Window open_window(const void* owner, std::chrono::steady_clock::duration length);

 private:
  struct Open {
    std::uint64_t id;
    const void* owner;
    std::chrono::steady_clock::time_point closes;
    // The owners of the windows open beside it when it opened, whose starts it never holds back.
    std::vector<const void*> beside;
  };

  void close(std::uint64_t id) noexcept;

  std::mutex mutex_;
  std::condition_variable closed_;
  std::vector<Open> open_;
  std::uint64_t next_id_ = 1;
};

}  // namespace native_kiv::support
