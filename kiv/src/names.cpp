#include "names.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "diagnostics.h"

namespace kiv {
namespace {

constexpr std::size_t kClockDigits = 19;
constexpr int kFieldsBeforeTag = 4;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

std::uint64_t random_salt() {
  std::uint64_t salt = 0;
  if (::getentropy(&salt, sizeof salt) != 0) fail_with_errno("cannot obtain random bytes", errno);
  return salt;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  if (id.front() == '.' || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

void require_valid_id(std::string_view id, std::string_view role) {
  if (is_valid_id(id)) return;
  throw Failure("INVALID_ID: the " + std::string(role) + " id '" + printable(id) +
                "' is not allowed; ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', "
                "not starting with '.' or '-'");
}

NameGenerator::NameGenerator() : pid_(::getpid()), salt_(random_salt()) {}

std::string NameGenerator::next(std::string_view tag) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char prefix[96];
  // pid_t has no printf conversion of its own; intmax_t holds any of them.
  const int length = std::snprintf(prefix, sizeof prefix, "%019lld.%jd.%llu.%016llx.",
                                   static_cast<long long>(nanoseconds), static_cast<std::intmax_t>(pid_),
                                   static_cast<unsigned long long>(counter_++),
                                   static_cast<unsigned long long>(salt_));
  std::string name(prefix, static_cast<std::size_t>(length));
  name.append(tag);
  return name;
}

std::string_view tag_of_name(std::string_view name) {
  std::size_t start = 0;
  for (int field = 0; field < kFieldsBeforeTag; ++field) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) return {};
    if (field == 0 && (dot != kClockDigits || !all_digits(name.substr(0, dot)))) return {};
    start = dot + 1;
  }
  return name.substr(start);
}

std::string utc_rfc3339(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace kiv
