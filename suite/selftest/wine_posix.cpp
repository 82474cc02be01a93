/*
 * The non-Windows answer to runs_under_wine is a constant false.
 */
#include "wine.h"

namespace native_kiv::selftest {

bool runs_under_wine() { return false; }

}  // namespace native_kiv::selftest
