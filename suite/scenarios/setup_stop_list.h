#pragma once

// The agent lifecycle in a home where the tool has never run.
namespace native_kiv::scenarios {

void native_list_empty();
void native_setup();
void native_stop_nonexistent();
void native_stop_all();

}  // namespace native_kiv::scenarios
