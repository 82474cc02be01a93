#pragma once

#include <string_view>

namespace kiv {

// A named moment between two steps that another process may race with (the
// commit of a message and the check that its perch is still in place, say).
// The tool itself does nothing here (pause_point_none.cpp). The tests' build
// of it (tests/pause_point_held.cpp) can be told to hold still at one such
// moment, so that a test makes the race happen every time instead of hoping
// for it.
void pause_point(std::string_view name);

}  // namespace kiv
