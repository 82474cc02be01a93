#pragma once

// A deferred send must leave a waiting poller asleep; the next ordinary send
// must wake it, and it must then hand out both messages.
namespace native_kiv::scenarios {

void deferred_send_does_not_wake_idle_poll();

}  // namespace native_kiv::scenarios
