#include "identity.h"

#include <algorithm>
#include <tuple>

#include "failure.h"
#include "ids.h"
#include "perch_records.h"

namespace kiv {
namespace {

// Orders candidates so that the preferred one comes last.
auto preference(const PerchRecord& record) {
  return std::make_tuple(!record.info.is_worker(), std::string_view(record.info.started),
                         std::string_view(record.id));
}

}  // namespace

std::string resolve_own_id(const Store& store, const std::optional<std::string>& given_id,
                           std::string_view session_id, std::string_view how_to_name_it) {
  if (given_id) {
    require_valid_id(*given_id, "own");
    return *given_id;
  }
  if (!session_id.empty()) {
    std::vector<PerchRecord> records = read_perch_records(store);
    std::erase_if(records, [session_id](const PerchRecord& record) { return record.info.session_id != session_id; });
    const auto best = std::max_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return preference(a) < preference(b);
    });
    if (best != records.end()) return best->id;
  }
  throw Failure("Could not determine your perch: no id was given" +
                std::string(session_id.empty() ? " and KIV_SESSION_ID is not set"
                                               : " and no perch belongs to session '" + std::string(session_id) + "'") +
                ". Name it explicitly, e.g. " + std::string(how_to_name_it));
}

}  // namespace kiv
