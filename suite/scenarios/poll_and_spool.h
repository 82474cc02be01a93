#pragma once

// Messages reaching a poller: live while it waits, and from the store when it
// starts after the delivery.
namespace native_kiv::scenarios {

void native_poll_and_deliver();
void native_spool_fallback();

}  // namespace native_kiv::scenarios
