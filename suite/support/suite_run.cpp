#include "suite_run.h"

#include "process/process.h"

namespace native_kiv::support {

SuiteRun::SuiteRun() : interrupts_(children_, homes_) { process::ignore_broken_pipe_signal(); }

}  // namespace native_kiv::support
