#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kiv {

// How deep the JSON files we read may nest. Ours nest two deep at most; the
// limit keeps a hostile file from exhausting the stack of code that walks a
// parsed value recursively (printing it, for one).
inline constexpr int kMaxJsonDepth = 64;

// `text` parsed as JSON; a discarded value (is_discarded()) when it is not
// JSON or nests deeper than kMaxJsonDepth. Parsing itself never recurses.
template <typename Json>
Json parse_bounded_json(std::string_view text) {
  bool too_deep = false;
  const auto within_depth = [&too_deep](int depth, typename Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(text, within_depth, /*allow_exceptions=*/false);
  return too_deep ? Json(Json::value_t::discarded) : value;
}

}  // namespace kiv
