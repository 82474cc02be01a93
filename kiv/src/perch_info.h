#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view kModeListen = "listen";
inline constexpr std::string_view kStateListener = "listener";   // a normal perch
inline constexpr std::string_view kStateWorking = "working";     // a worker perch
inline constexpr std::string_view kStateSignedOff = "signed-off";

// The perch record, info.json: one compact JSON object whose keys stand in
// this order.
struct PerchInfo {
  std::string kiv_id;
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

// Throws CorruptRecord (failure.h) unless `text` is a record of the perch `expected_id`.
// Keys beyond the six are tolerated; they belong to someone else's version.
PerchInfo parse_perch_info(std::string_view text, std::string_view expected_id);

}  // namespace kiv
