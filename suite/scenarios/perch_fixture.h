#pragma once

// The perches the session cases lay out by hand, as the tool records them,
// for a session-resume to find.

#include <filesystem>
#include <string>
#include <string_view>

namespace native_kiv::scenarios {

// The tool's record of a perch as the session cases lay it out by hand: one
// compact JSON line, keys in the tool's order, no line feed at the end.
std::string perch_info_json(std::string_view kiv_id, std::string_view state);

// Lays out the perch of `kiv_id` under `kivery` (which must exist): an empty
// inbox directory, an empty ready marker and its info record. Throws
// std::filesystem::filesystem_error or std::system_error.
void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state);

}  // namespace native_kiv::scenarios
