#pragma once

// Handing a message from one agent to another with no poller running.
namespace native_kiv::scenarios {

void native_deliver();
void native_deliver_no_target();
void native_reply();
void native_deliver_with_both_args_backward_compat();

}  // namespace native_kiv::scenarios
