/*
 * Builds, writes and reads perch records. make_perch_info stamps a new record with the current UTC
 * time and the listen mode. to_json writes the six fields in a fixed order through ordered_json,
 * then any extra integer fields. parse_perch_info parses with a depth bound, requires each of the
 * six fields with its JSON type, and refuses a record whose kiv_id is not the perch it was read
 * for; every shape problem is a CorruptRecord naming what is wrong.
 */
#include "perch_info.h"

#include <chrono>

#include "bounded_json.h"

#include "failure.h"
#include "timestamp.h"

namespace kiv {
namespace {

template <typename T>
T required_field(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) throw CorruptRecord(std::string("field '") + key + "' is missing");
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) throw CorruptRecord(std::string("field '") + key + "' is not a string");
  } else if (!found->is_number_integer()) {
    throw CorruptRecord(std::string("field '") + key + "' is not an integer");
  }
  return found->get<T>();
}

}  // namespace

PerchInfo make_perch_info(std::string id, long long pid, std::string session_id, std::string_view state) {
  return PerchInfo{std::move(id),
                   pid,
                   std::string(kModeListen),
                   utc_rfc3339(std::chrono::system_clock::now()),
                   std::move(session_id),
                   std::string(state)};
}

std::string to_json(const PerchInfo& info, std::initializer_list<ExtraField> extra) {
  nlohmann::ordered_json record = {
      {"kiv_id", info.kiv_id},         {"pid", info.pid},
      {"mode", info.mode},             {"started", info.started},
      {"session_id", info.session_id}, {"state", info.state},
  };
  // An extra field named like one of the six replaces that field's value in place instead of
  // adding a second key.
  for (const ExtraField& field : extra) record[field.key] = field.value;
  return record.dump();
}

PerchInfo parse_perch_info(std::string_view text, std::string_view expected_id) {
  const auto record = parse_bounded_json<nlohmann::json>(text);
  if (record.is_discarded()) throw CorruptRecord("not valid JSON, or nested too deep");
  if (!record.is_object()) throw CorruptRecord("not a JSON object");
  PerchInfo info;
  info.kiv_id = required_field<std::string>(record, "kiv_id");
  info.pid = required_field<long long>(record, "pid");
  info.mode = required_field<std::string>(record, "mode");
  info.started = required_field<std::string>(record, "started");
  info.session_id = required_field<std::string>(record, "session_id");
  info.state = required_field<std::string>(record, "state");
  // Checked last, after the record is well formed: a valid record of perch "b" found under perch
  // "a" is still refused, naming "b".
  if (info.kiv_id != expected_id) throw CorruptRecord("it belongs to perch '" + info.kiv_id + "'");
  return info;
}

}  // namespace kiv
