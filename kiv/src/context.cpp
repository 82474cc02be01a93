#include <cstdlib>
#include <string_view>

#include "commands.h"
#include "failure.h"
#include "outside_text.h"

namespace kiv {
namespace {

// The session id is stored in perch records and shown; the agent host sets
// it, but nothing stops anyone else from setting it to anything.
constexpr std::size_t kMaxSessionIdBytes = 256;

std::string session_id_from_environment() {
  const char* value = std::getenv("KIV_SESSION_ID");
  if (value == nullptr) return {};
  const std::string_view session = value;
  const char* fault = nullptr;
  if (session.size() > kMaxSessionIdBytes) {
    fault = "is longer than 256 bytes";
  } else if (!is_valid_utf8(session)) {
    fault = "is not valid UTF-8";
  } else if (has_control_characters(session)) {
    fault = "holds control characters";
  }
  if (fault == nullptr) return std::string(session);
  throw Failure("the environment variable KIV_SESSION_ID " + std::string(fault) + " ('" +
                escape_for_terminal(session.substr(0, kMaxSessionIdBytes)) + "'); nothing was done");
}

}  // namespace

Context Context::from_environment() {
  std::string session = session_id_from_environment();
  const char* home = std::getenv("HOME");
  return Context{Store::from_environment(), std::move(session),
                 home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt,
                 NameGenerator()};
}

}  // namespace kiv
