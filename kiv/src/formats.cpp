/*
 * Turns the store's records to and from JSON text: a perch's info record, the one-line header that
 * precedes a message body, and a registry of live ids that keeps entries it does not own. Every
 * read goes through parse_bounded_json, so JSON nested deeper than kMaxJsonDepth is treated like
 * malformed text. parse_perch_info and decode_message throw CorruptRecord on a bad record, while
 * recorded_perch_id and change_live_registry answer an empty optional. write_frame builds a
 * plain-text frame and hands it to write_parts, whose errno result it returns.
 */
#include "formats.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "diagnostics.h"
#include "file_io.h"
#include "names.h"

namespace kiv {
namespace {

// How deep the JSON files we read may nest. Ours nest two deep at most; the
// limit keeps a hostile file from exhausting the stack of code that walks a
// parsed value recursively (printing it, for one).
constexpr int kMaxJsonDepth = 64;

// Headers are a few hundred bytes at most; looking no further keeps a foreign
// file without a line feed from being parsed whole.
constexpr std::size_t kMaxHeaderBytes = 4096;

// `text` parsed as JSON; a discarded value (is_discarded()) when it is not
// JSON or nests deeper than kMaxJsonDepth. Parsing itself never recurses.
template <typename Json>
Json parse_bounded_json(std::string_view text) {
  bool too_deep = false;
  // Once too_deep is set, the callback answers false to every later event, so the parser drops the
  // rest; the check after parsing turns even a partly kept value into a discarded one.
  const auto within_depth = [&too_deep](int depth, typename Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  Json value = Json::parse(text, within_depth, /*allow_exceptions=*/false);
  return too_deep ? Json(Json::value_t::discarded) : value;
}

// T is either std::string or an integer type; any other T gets the integer check, which refuses
// floats, so "pid": 12.0 is corrupt.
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

// The start time is taken now, in UTC, and the mode is always kModeListen.
PerchInfo make_perch_info(std::string id, long long pid, std::string session_id, std::string_view state) {
  return PerchInfo{std::move(id),
                   pid,
                   std::string(kModeListen),
                   utc_rfc3339(std::chrono::system_clock::now()),
                   std::move(session_id),
                   std::string(state)};
}

std::string to_json(const PerchInfo& info, std::initializer_list<ExtraField> extra) {
  // ordered_json keeps the keys in this order in the dump.
  nlohmann::ordered_json record = {
      {"kiv_id", info.kiv_id},         {"pid", info.pid},     {"mode", info.mode}, {"started", info.started},
      {"session_id", info.session_id}, {"state", info.state},
  };
  // An extra field whose key is already present overwrites that value rather than adding a second
  // key.
  for (const ExtraField& field : extra) record[field.key] = field.value;
  return record.dump();
}

// Fields beyond the six are ignored. A record whose kiv_id differs from expected_id, such as one
// copied from another perch, counts as corrupt.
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
  if (info.kiv_id != expected_id) throw CorruptRecord("it belongs to perch '" + info.kiv_id + "'");
  return info;
}

// Any failure, including a discarded parse, which is not an object, yields no id rather than an
// exception.
std::optional<std::string> recorded_perch_id(std::string_view text) {
  const auto record = parse_bounded_json<nlohmann::json>(text);
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find("kiv_id");
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string encode_header(const MessageHeader& header) {
  const nlohmann::ordered_json line = {
      {"from", header.from},
      {"kind", header.kind},
      {"sent", header.sent},
      {"bytes", header.body_bytes},
  };
  return line.dump() + '\n';
}

DecodedMessage decode_message(std::string_view file) {
  // The newline must fall within the first kMaxHeaderBytes: a 5000-byte header line is reported as
  // missing even if a newline follows it.
  const std::size_t line_end = file.substr(0, kMaxHeaderBytes).find('\n');
  if (line_end == std::string_view::npos) throw CorruptRecord("no header line");
  const auto line = parse_bounded_json<nlohmann::json>(file.substr(0, line_end));
  if (!line.is_object()) throw CorruptRecord("the header is not a JSON object");

  const auto from = line.find("from");
  const auto kind = line.find("kind");
  const auto sent = line.find("sent");
  const auto bytes = line.find("bytes");
  // bytes must be an unsigned integer, so a header saying -1 is refused here before any size
  // comparison.
  if (from == line.end() || !from->is_string() || kind == line.end() || !kind->is_string() || sent == line.end() ||
      !sent->is_string() || bytes == line.end() || !bytes->is_number_unsigned()) {
    throw CorruptRecord("the header lacks from, kind, sent or bytes");
  }
  DecodedMessage message;
  message.header = {from->get<std::string>(), kind->get<std::string>(), sent->get<std::string>(),
                    bytes->get<std::size_t>()};
  if (!is_valid_id(message.header.from)) throw CorruptRecord("the sender is not a valid id");
  message.body = file.substr(line_end + 1);
  // The body is everything after the header's newline, trailing newline included: a header saying
  // 5 over a body of "hello\n" gives 6 bytes and is corrupt.
  if (message.body.size() != message.header.body_bytes) {
    throw CorruptRecord("the body has " + std::to_string(message.body.size()) + " bytes, the header says " +
                        std::to_string(message.header.body_bytes));
  }
  return message;
}

int write_frame(int fd, std::string_view sender, std::string_view body, const std::function<bool()>& give_up) {
  std::string head;
  // The 24 extra bytes cover the two newlines and the decimal size, which has at most 20 digits.
  head.reserve(kReplyToPrefix.size() + sender.size() + kBodyBytesPrefix.size() + 24);
  head.append(kReplyToPrefix).append(sender).push_back('\n');
  head.append(kBodyBytesPrefix).append(std::to_string(body.size())).push_back('\n');
  return write_parts(fd, {head, body, "\n"}, give_up);
}

std::optional<std::string> change_live_registry(const std::optional<std::string>& current, std::string_view id,
                                                LiveChange change, const std::vector<std::string>& perches) {
  // Without a current registry, the update starts from an empty ids list and an empty last_used.
  nlohmann::ordered_json registry = {{"ids", nlohmann::ordered_json::array()}, {"last_used", ""}};
  if (current) registry = parse_bounded_json<nlohmann::ordered_json>(*current);
  if (!registry.is_object() || !registry["ids"].is_array()) return std::nullopt;
  auto& ids = registry["ids"];
  // Entries that are no ids at all are the host's business.
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [&perches](const nlohmann::ordered_json& listed) {
                             // perches must be sorted for binary_search. Only string ids missing
                             // from it are dropped; numbers and other values stay.
                             return listed.is_string() &&
                                    !std::binary_search(perches.begin(), perches.end(), listed.get<std::string>());
                           }),
            ids.end());
  const auto listed = std::find(ids.begin(), ids.end(), id);
  // Leaving removes the first matching id and leaves last_used as it was.
  if (change == LiveChange::leave) {
    if (listed != ids.end()) ids.erase(listed);
    return registry.dump();
  }
  // Joining adds the id only when absent, and any change other than leave records it as last_used.
  // Example: ids ["a","b",7] with perches ["a"], joining "c" gives ["a",7,"c"] and last_used "c".
  if (change == LiveChange::join && listed == ids.end()) ids.push_back(id);
  registry["last_used"] = id;
  return registry.dump();
}

}  // namespace kiv
