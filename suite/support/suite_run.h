#pragma once

// Everything one run of a suite program holds from its start to its end: the
// children it starts, its sandbox homes, the watch for hung tools and the
// handling of interrupts. The entry makes one first thing in main, before any
// other thread exists, and hands it to the case table; when it ends, no
// process the run started is left.

#include "hang_watch.h"
#include "interrupt_handler.h"
#include "process/child_registry.h"
#include "sandbox_homes.h"

namespace native_kiv::support {

class SuiteRun {
 public:
  SuiteRun();
  SuiteRun(const SuiteRun&) = delete;
  SuiteRun& operator=(const SuiteRun&) = delete;

  process::ChildRegistry& children() noexcept { return children_; }
  SandboxHomes& homes() noexcept { return homes_; }
  HangWatch& hangs() noexcept { return hangs_; }

 private:
  // Declared, and so made, in this order: the interrupt handler blocks its
  // signals before the hang watch starts the first other thread, and stops
  // before the homes and the children it clears up after go.
  process::ChildRegistry children_;
  SandboxHomes homes_;
  InterruptHandler interrupts_;
  HangWatch hangs_;
};

}  // namespace native_kiv::support
