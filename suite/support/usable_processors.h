#pragma once

// How many processors this program may use: those its CPU affinity allows,
// where the system tells, and no more than its control group's CPU quota,
// where one is readable. The number of the host's processors alone counts
// too many under `taskset` or in a container held to a few CPUs on a big
// host, and a suite that starts as many cases at once as that number then
// crowds the few processors it has.

#include <optional>
#include <string_view>

namespace native_kiv::support {

// At least one.
unsigned usable_processors() noexcept;

// The processors a control group's "cpu.max" (cgroup v2: "<quota> <period>"
// in microseconds, or "max <period>" for no quota) lets a program keep busy:
// the quota over the period, rounded up. nullopt for no quota, or for text
// of another form.
std::optional<unsigned> processors_in_cpu_max(std::string_view text) noexcept;

// The control group of this process as a "/proc/self/cgroup" text names it
// (the cgroup v2 line, "0::<path>"); nullopt when it names none.
std::optional<std::string_view> unified_cgroup_in(std::string_view proc_self_cgroup) noexcept;

}  // namespace native_kiv::support
