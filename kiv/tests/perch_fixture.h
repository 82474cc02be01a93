#pragma once

#include <string>

#include "run_kiv.h"

namespace kiv::test_support {

// Lays out a perch by hand, the way another tool (or an older kiv) leaves it:
// ready marker, info.json with exactly `info_json`, an empty inbox, and
// nothing else.
void write_perch(const Sandbox& sandbox, const std::string& id, const std::string& info_json);

}  // namespace kiv::test_support
