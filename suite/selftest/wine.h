#pragma once

// Whether this program runs under Wine, where a process start costs tens of
// milliseconds, and a busy machine can hold one past the pause a case gives
// a poller to be ready. Natively (on Windows itself, and on every other
// system) false. Each platform's answer is in a file of its own.

namespace native_kiv::selftest {

bool runs_under_wine();

}  // namespace native_kiv::selftest
