#pragma once

// The bytes the tool shares with other programs, and which they parse: the
// perch record (info.json), the message file, the frame poll writes for its
// reader, and the agent host's live-agent registry. Each is written and read
// here and nowhere else; this file's source is the one place that compiles
// the JSON library.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// ---- The perch record ------------------------------------------------------

inline constexpr std::string_view kModeListen = "listen";
inline constexpr std::string_view kStateListener = "listener";  // a normal perch
inline constexpr std::string_view kStateWorking = "working";    // a worker perch
inline constexpr std::string_view kStateSignedOff = "signed-off";

// The perch record, info.json: one compact JSON object whose keys stand in
// this order.
struct PerchInfo {
  std::string kiv_id;
  // As recorded: any JSON integer a file anyone can write may hold, so it is
  // checked for the range of pid_t before it is used as one.
  long long pid = 0;
  std::string mode{kModeListen};
  std::string started;  // RFC 3339, UTC
  std::string session_id;
  std::string state{kStateListener};

  bool is_worker() const { return state == kStateWorking; }
};

// A record started now.
PerchInfo make_perch_info(std::string id, long long pid, std::string session_id, std::string_view state);

// The record as one line of compact JSON, followed by `extra` integer fields
// (a record shown with its message counts, say).
struct ExtraField {
  const char* key;
  long long value;
};
std::string to_json(const PerchInfo& info, std::initializer_list<ExtraField> extra = {});

// Throws CorruptRecord unless `text` is a record of the perch `expected_id`.
// Keys beyond the six are tolerated; they belong to someone else's version.
PerchInfo parse_perch_info(std::string_view text, std::string_view expected_id);

// The id a record names, whatever else it holds; nullopt when `text` is no
// JSON object with a string `kiv_id`.
std::optional<std::string> recorded_perch_id(std::string_view text);

// ---- The message file ------------------------------------------------------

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

// ---- The poll frame --------------------------------------------------------

// How poll hands a message to its reader, on standard output:
//
//   __REPLY_TO__:<sender>\n
//   __BODY_BYTES__:<n>\n
//   <the n body bytes, exactly as sent>\n
//
// The byte count keeps bodies with any bytes (NULs, no final line feed)
// exact; the line feed after the body always follows, so that line-oriented
// readers see every frame end with one.
inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
inline constexpr std::string_view kBodyBytesPrefix = "__BODY_BYTES__:";

// Writes one frame with as few writes as the kernel allows. Returns 0, the
// errno value of a failed write (the reader has gone, the disk is full...),
// or ECANCELED when `give_up`, asked whenever a write is interrupted, said
// to give it up (write_parts).
int write_frame(int fd, std::string_view sender, std::string_view body, const std::function<bool()>& give_up);

// ---- The live-agent registry -----------------------------------------------

// The agent host keeps $HOME/.claude/LIVE_AGENT_IDS.json,
// {"ids":[...],"last_used":"..."}, the ids of agents that are live.
enum class LiveChange {
  join,   // add the id and make it last_used
  touch,  // make the id last_used
  leave,  // drop the id
};

// The text of the registry `current` (nullopt: there is no file yet) after
// `change` to `id`; nullopt when `current` is not such a registry, which is
// then left alone. Keys of the host's own keep their place. Ids that name
// none of `perches` (sorted: the perches there are) leave it as well, so that
// it does not grow with every perch ever removed.
std::optional<std::string> change_live_registry(const std::optional<std::string>& current, std::string_view id,
                                                LiveChange change, const std::vector<std::string>& perches);

}  // namespace kiv
