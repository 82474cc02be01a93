#pragma once

#include "fault_table.h"

namespace native_kiv::selftest {

// Starts the processes `kind` says a run leaves behind, and returns at once.
void leave_behind(Leftovers kind);

// Waits until a signal ends us.
[[noreturn]] void stay_for_ever();

}  // namespace native_kiv::selftest
