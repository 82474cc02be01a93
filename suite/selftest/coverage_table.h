#pragma once

#include <string>

namespace native_kiv::selftest {

// docs/fault-coverage.md as the fault table and the expected outcomes make it:
// which cases catch each fault, which faults pass by design and why, and
// which faults each case catches.
std::string fault_coverage_markdown();

}  // namespace native_kiv::selftest
