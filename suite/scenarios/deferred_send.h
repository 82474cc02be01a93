#pragma once

// A deferred send must leave a waiting poller asleep; the next ordinary send
// must wake it, and it must then hand out both messages.
#include <chrono>

namespace native_kiv::scenarios {

// The pauses the case makes whatever the tool does, and so the least time it
// takes: the poller's time to get ready, then the time in which the deferred
// send must leave it asleep.
inline constexpr std::chrono::milliseconds kDeferredSendSettlePause{500};
inline constexpr std::chrono::milliseconds kDeferredSendQuietPeriod{1500};

void deferred_send_does_not_wake_idle_poll();

}  // namespace native_kiv::scenarios
