/*
 * Writes and reads the header line of a message file: a compact JSON object with from, kind, sent
 * and bytes, ended by a line feed and followed by the body. decode_message accepts a file only
 * when those four fields have the right types, the sender is a valid id and the body length
 * matches bytes; otherwise it throws CorruptRecord, and the body it returns is a view into the
 * given bytes.
 */
#include "message.h"

#include "bounded_json.h"
#include "failure.h"
#include "ids.h"

namespace kiv {
namespace {

// Headers are a few hundred bytes at most; looking no further keeps a foreign
// file without a line feed from being parsed whole.
constexpr std::size_t kMaxHeaderBytes = 4096;

}  // namespace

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
  // A line feed found only beyond the first 4096 bytes counts as none.
  const std::size_t line_end = file.substr(0, kMaxHeaderBytes).find('\n');
  if (line_end == std::string_view::npos) throw CorruptRecord("no header line");
  const auto line = parse_bounded_json<nlohmann::json>(file.substr(0, line_end));
  if (!line.is_object()) throw CorruptRecord("the header is not a JSON object");

  const auto from = line.find("from");
  const auto kind = line.find("kind");
  const auto sent = line.find("sent");
  const auto bytes = line.find("bytes");
  if (from == line.end() || !from->is_string() || kind == line.end() || !kind->is_string() ||
      sent == line.end() || !sent->is_string() || bytes == line.end() || !bytes->is_number_unsigned()) {
    throw CorruptRecord("the header lacks from, kind, sent or bytes");
  }
  DecodedMessage message;
  message.header = {from->get<std::string>(), kind->get<std::string>(), sent->get<std::string>(),
                    bytes->get<std::size_t>()};
  if (!is_valid_id(message.header.from)) throw CorruptRecord("the sender is not a valid id");
  message.body = file.substr(line_end + 1);
  // Everything after the first line feed is body: bytes 5 followed by "hello\n" gives 6 bytes and
  // is rejected.
  if (message.body.size() != message.header.body_bytes) {
    throw CorruptRecord("the body has " + std::to_string(message.body.size()) + " bytes, the header says " +
                        std::to_string(message.header.body_bytes));
  }
  return message;
}

}  // namespace kiv
