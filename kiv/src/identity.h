#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace kiv {

// Works out the caller's own perch: the id given on the command line, else
// the perch whose session_id equals KIV_SESSION_ID (a normal perch before a
// worker, the most recently started if several). When neither names one it
// throws a Failure that says "Could not determine your perch" and shows
// `how_to_name_it`, the command line that names the perch explicitly.
std::string resolve_own_id(const Store& store, const std::optional<std::string>& given_id,
                           std::string_view session_id, std::string_view how_to_name_it);

}  // namespace kiv
