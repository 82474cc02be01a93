/*
 * Checks ids, makes and reads back generated names, and formats UTC timestamps. A generated name
 * is five dot-separated fields: nanoseconds since the epoch as 19 zero-padded digits, the process
 * id, a per-generator counter, a salt of 16 lower-case hex digits fixed per generator, then the
 * tag. Because the clock field is fixed-width and strictly increasing within one generator, that
 * generator's names sort by creation in plain string order. tag_of_name and is_generated_name
 * split the same fields back apart.
 */
#include "names.h"

#include <algorithm>
#include <cstdio>

#include "diagnostics.h"
#include "os_process.h"

namespace kiv {
namespace {

constexpr std::size_t kClockDigits = 19;
constexpr int kFieldsBeforeTag = 4;
constexpr std::size_t kSaltDigits = 16;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_id_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Accepts 1 to kMaxIdBytes bytes of letters, digits, '.', '_' or '-', not led by '.' or '-': "a.b"
// passes, ".a" and "-a" do not.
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

NameGenerator::NameGenerator() : pid_(current_process_id()), salt_(random_bits()) {}

std::string NameGenerator::next(std::string_view tag) {
  // Each name a later time than the one before: with a clock coarser than a
  // nanosecond (libc++'s counts microseconds) names made within one tick
  // would tie on it, and the counter after it does not sort as a number.
  const long long now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // If the clock repeats or goes back, the name takes one nanosecond past the last: with
  // last_time_ 1000 and a reading of 1000, it uses 1001.
  const long long nanoseconds = std::max(now, last_time_ + 1);
  last_time_ = nanoseconds;
  char prefix[96];
  const int length =
      std::snprintf(prefix, sizeof prefix, "%019lld.%lld.%llu.%016llx.", static_cast<long long>(nanoseconds), pid_,
                    static_cast<unsigned long long>(counter_++), static_cast<unsigned long long>(salt_));
  std::string name(prefix, static_cast<std::size_t>(length));
  name.append(tag);
  return name;
}

std::string_view tag_of_name(std::string_view name) {
  std::size_t start = 0;
  for (int field = 0; field < kFieldsBeforeTag; ++field) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) return {};
    // Only the clock field is checked, and the tag is everything after the fourth dot, dots
    // included; a name whose first field is not 19 digits yields an empty tag.
    if (field == 0 && (dot != kClockDigits || !all_digits(name.substr(0, dot)))) return {};
    start = dot + 1;
  }
  return name.substr(start);
}

bool is_generated_name(std::string_view name, std::string_view tag) {
  std::string_view fields[kFieldsBeforeTag];
  for (std::string_view& field : fields) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    field = name.substr(0, dot);
    name.remove_prefix(dot + 1);
  }
  // Stricter than tag_of_name: all four fields are checked, pid and counter as non-empty digit
  // strings, and the rest must equal tag exactly.
  const auto& [clock, pid, counter, salt] = fields;
  return clock.size() == kClockDigits && all_digits(clock) && all_digits(pid) && all_digits(counter) &&
         salt.size() == kSaltDigits && all_lower_hex(salt) && name == tag;
}

std::string utc_rfc3339(std::chrono::system_clock::time_point when) {
  // The calendar of the standard library, not the C library's gmtime, whose
  // thread-safe form is spelled differently on every system.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  // Flooring rather than truncating keeps times before the epoch on the right day with a
  // non-negative time of day.
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                    static_cast<long long>(time.seconds().count()));
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace kiv
