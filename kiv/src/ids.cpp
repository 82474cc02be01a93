/*
 * Checks ids against the set that is safe as a single path component, and turns any bytes into
 * printable ASCII so that require_valid_id can quote a rejected id in its error.
 */
#include "ids.h"

#include <algorithm>
#include <cstdio>

#include "failure.h"

namespace kiv {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  // A leading '.' rules out "." and ".." as well as hidden names.
  if (id.front() == '.' || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

void require_valid_id(std::string_view id, std::string_view role) {
  if (is_valid_id(id)) return;
  throw Failure("INVALID_ID: the " + std::string(role) + " id '" + printable(id) +
                "' is not allowed; ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', "
                "not starting with '.' or '-'");
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal backslash cannot pass for the start of an escape.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      // Four characters plus the terminator: byte 0x0a becomes "\x0a".
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out.append(escaped);
    }
  }
  return out;
}

}  // namespace kiv
