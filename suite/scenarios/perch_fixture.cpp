/*
 * Builds a perch's info record as one JSON line, and lays a perch out on disk as an empty inbox
 * directory, an empty ready file and that record.
 */
#include "perch_fixture.h"

#include "support/sandbox_home.h"
#include "support/whole_file.h"

#include <nlohmann/json.hpp>

namespace native_kiv::scenarios {

std::string perch_info_json(std::string_view kiv_id, std::string_view state) {
  // Keys in the order of the tool's own records; one line, no line feed.
  const auto json_string = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
  return R"({"kiv_id":)" + json_string(kiv_id) +
         R"(,"pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":)" +
         json_string(state) + "}";
}

void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state) {
  const std::filesystem::path perch = kivery / kiv_id;
  // create_directories also creates the perch directory itself, so only kivery has to exist
  // beforehand.
  std::filesystem::create_directories(perch / "inbox");
  support::write_whole_file(perch / "ready", "");
  support::write_whole_file(perch / "info.json", perch_info_json(kiv_id, state));
}

}  // namespace native_kiv::scenarios
