#pragma once

// The operating system's id of a process, which the process layer's
// children and the registry that keeps them both name.

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace native_kiv::process {

// Windows' ids are DWORDs, but they are small multiples of four and fit an
// int, which keeps -1 free for "none".
#ifdef _WIN32
using ProcessId = int;
#else
using ProcessId = pid_t;
#endif
inline constexpr ProcessId kNoProcess = -1;

}  // namespace native_kiv::process
