#pragma once

// Messages reaching a poller: live while it waits, and from the store when it
// starts after the delivery.
#include <chrono>

namespace native_kiv::scenarios {

// The pause the live-delivery case makes whatever the tool does: the
// poller's time to get ready before the delivery.
inline constexpr std::chrono::milliseconds kPollReadyPause{500};

void native_poll_and_deliver();
void native_spool_fallback();

}  // namespace native_kiv::scenarios
