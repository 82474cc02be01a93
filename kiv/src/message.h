#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// The largest body a message may carry. Bodies are held in memory whole on
// both ends, and 16 MiB leaves room for any text an agent sends.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kKindReply = "reply";
inline constexpr std::string_view kKindCommune = "commune";

// A message file is one compact JSON header line, a line feed, then exactly
// `body_bytes` bytes of body, stored as given:
//   {"from":"alice","kind":"message","sent":"2026-01-01T00:00:00Z","bytes":5}\nhello
struct MessageHeader {
  std::string from;
  std::string kind;
  std::string sent;
  std::size_t body_bytes = 0;
};

struct DecodedMessage {
  MessageHeader header;
  std::string_view body;  // points into the decoded file bytes
};

// The header line, line feed included.
std::string encode_header(const MessageHeader& header);

// Throws CorruptRecord when `file` is not one whole message: a header that is
// not ours, a sender outside the id safe set, or a body of another length.
DecodedMessage decode_message(std::string_view file);

}  // namespace kiv
