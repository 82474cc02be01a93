/*
 * Writes a perch as the tool would leave one, for a case to find. It makes a directory named after
 * the kiv id under `kivery`, with an empty inbox, an empty ready file and an info.json record.
 */
#include "perch_fixture.h"

#include "sandbox_home.h"

#include <nlohmann/json.hpp>

namespace native_kiv::support {

std::string perch_info_json(std::string_view kiv_id, std::string_view state) {
  // Ordered, because the tool's own records list the keys in this order.
  nlohmann::ordered_json record;
  record["kiv_id"] = kiv_id;
  record["pid"] = 999999;
  record["mode"] = "listen";
  record["started"] = "2026-01-01T00:00:00Z";
  record["session_id"] = "test-session";
  record["state"] = state;
  return record.dump();
}

void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state) {
  const std::filesystem::path perch = kivery / kiv_id;
  // create_directories also makes `kivery` when it is missing, and leaves a perch that is already
  // there as it is.
  std::filesystem::create_directories(perch / "inbox");
  write_whole_file(perch / "ready", "");
  write_whole_file(perch / "info.json", perch_info_json(kiv_id, state));
}

}  // namespace native_kiv::support
