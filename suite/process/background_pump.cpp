/*
 * Runs a Pump over a child's output on a thread of its own, keeping any system_error it throws for
 * failure(); finish, stop and the destructor each end in a join.
 */
#include "background_pump.h"

#include <string_view>
#include <utility>

namespace native_kiv::process {

BackgroundPump::BackgroundPump(Child& child, OutputSink& out, OutputSink& err, std::function<void()> held_open)
    : pump_(child, std::string_view{}, out, err),
      thread_([this, held_open = std::move(held_open)] { run(held_open); }) {}

BackgroundPump::~BackgroundPump() { stop(); }

void BackgroundPump::finish() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundPump::stop() noexcept {
  // The pump is stopped first, so the join does not wait for the streams to end.
  pump_.stop();
  finish();
}

void BackgroundPump::run(const std::function<void()>& held_open) noexcept {
  try {
    pump_.to_end(held_open);
  } catch (const std::system_error& error) {
    failure_ = error;
  }
}

}  // namespace native_kiv::process
