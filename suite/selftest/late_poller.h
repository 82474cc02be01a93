#pragma once

// Reading a failed case's transcript for one known way a loaded machine breaks a
// case that is not the tool's doing: a background poller started with
// `--setup` that had not made its perch by the time the case sent to it,
// because starting it took longer than the pause the case gives a poller to
// be ready. Under an emulator, where each process start costs tens of
// milliseconds and a busy machine holds one for seconds, a fault-table row
// may meet that; its transcript shows it, and says so.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace native_kiv::selftest {

// Why the case whose printed report (its "[ RUN      ]" line to its verdict,
// transcript included) is `report` failed by a poller not ready within its
// window: the transcript holds a background `poll <id> --setup` run that was
// still running when the case let it go or ended it, and, after its start, a
// run naming <id> that reported NO_PERCH:<id>. nullopt when it does not show
// exactly that.
std::optional<std::string> late_poller_in(std::string_view report);

// A case of a fault-table row that ended otherwise than expected, and what
// the suite printed of it.
struct CaseEndedOtherwise {
  std::string name;
  std::string report;
};

// Why a fault-table row may be run once more: every case that ended
// otherwise than expected failed by a late poller, and each reason is given.
// nullopt when there is no such case, or when any one of them shows
// anything else.
std::optional<std::string> late_poller_reason(std::span<const CaseEndedOtherwise> cases);

}  // namespace native_kiv::selftest
