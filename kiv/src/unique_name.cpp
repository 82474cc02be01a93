/*
 * Makes the header's collision-free names and reads their tag back. next joins the wall clock,
 * process id, a per-generator counter and a salt drawn once from getentropy; tag_of_name skips
 * four dot-ended fields, checking only the clock field.
 */
#include "unique_name.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "failure.h"

namespace kiv {
namespace {

constexpr std::size_t kClockDigits = 19;
constexpr int kFieldsBeforeTag = 4;

std::uint64_t random_salt() {
  std::uint64_t salt = 0;
  if (::getentropy(&salt, sizeof salt) != 0) fail_with_errno("cannot obtain random bytes", errno);
  return salt;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

NameGenerator::NameGenerator() : pid_(::getpid()), salt_(random_salt()) {}

std::string NameGenerator::next(std::string_view tag) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char prefix[96];
  // %019lld zero-pads the nanosecond clock to 19 digits, so names compare as text in time order;
  // counter_ grows by one per call.
  const int length = std::snprintf(prefix, sizeof prefix, "%019lld.%ld.%llu.%016llx.",
                                   static_cast<long long>(nanoseconds), static_cast<long>(pid_),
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
    // Only the clock field is checked: in "12.7.0.ab.x" the first dot sits at 2, not 19, so the
    // name yields no tag.
    if (field == 0 && (dot != kClockDigits || !all_digits(name.substr(0, dot)))) return {};
    start = dot + 1;
  }
  return name.substr(start);
}

}  // namespace kiv
