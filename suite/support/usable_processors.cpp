/*
 * Counts the processors this program may use: the host's count, replaced by the affinity mask's
 * count where the system gives one, then capped by the tightest cgroup v2 quota from the process's
 * own group up to the cgroup root. The quota path reads /proc/self/cgroup through
 * unified_cgroup_in, then each level's cpu.max through processors_in_cpu_max; both parsers work on
 * text alone, so they can be tested without the files. Each failure falls back to the less
 * informed count instead of raising, and the result is at least one.
 */
#include "usable_processors.h"

#include "system_features.h"
#include "whole_file.h"

#if HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

namespace native_kiv::support {

namespace {

// The processors the affinity of this process allows; nullopt where the
// system does not tell (then any of the host's).
std::optional<unsigned> processors_by_affinity() noexcept {
#if HAVE_SCHED_GETAFFINITY
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    // An empty mask is treated as unknown, not as zero processors.
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::nullopt;
}

// The tightest CPU quota of this process's control group and the groups
// above it, where the system keeps them as files (cgroup v2 under
// /sys/fs/cgroup); nullopt where there is none, or none can be read.
std::optional<unsigned> processors_by_quota() noexcept {
  try {
    const std::string groups = read_whole_file("/proc/self/cgroup");
    const std::optional<std::string_view> group = unified_cgroup_in(groups);
    if (!group) return std::nullopt;
    const std::filesystem::path root = "/sys/fs/cgroup";
    // The group path is absolute; joining it whole would replace the root, so only its relative
    // part is appended.
    std::filesystem::path directory = root / std::filesystem::path(*group).relative_path();
    std::optional<unsigned> tightest;
    for (;;) {
      std::error_code error;
      if (std::filesystem::exists(directory / "cpu.max", error)) {
        if (const std::optional<unsigned> quota = processors_in_cpu_max(read_whole_file(directory / "cpu.max"))) {
          // The first quota found becomes the tightest, and any later level can only lower it.
          tightest = std::min(tightest.value_or(*quota), *quota);
        }
      }
      // Stops at the root, or once parent_path no longer shortens the path.
      if (directory == root || !directory.has_relative_path() || directory.parent_path() == directory) break;
      directory = directory.parent_path();
    }
    return tightest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> whole_number(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so a sign, leading space or value too large for 64 bits gives
  // nullopt.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> processors_in_cpu_max(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  const std::optional<std::uint64_t> period = whole_number(text.substr(space + 1));
  if (!period || *period == 0) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = whole_number(quota_text);
  if (!quota || *quota == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2, and "50000 100000" gives 1.
  const std::uint64_t processors = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<std::uint64_t>(processors, 1U << 20));
}

std::optional<std::string_view> unified_cgroup_in(std::string_view proc_self_cgroup) noexcept {
  constexpr std::string_view kUnified = "0::";
  for (std::size_t at = 0; at < proc_self_cgroup.size();) {
    std::size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(at, end - at);
    // Requires a '/' after "0::", so cgroup v1 lines such as "4:cpu:/x" and a bare "0::" are
    // skipped.
    if (line.starts_with(kUnified) && line.size() > kUnified.size() && line[kUnified.size()] == '/') {
      return line.substr(kUnified.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

unsigned usable_processors() noexcept {
  // Zero when the number is not known.
  unsigned processors = std::thread::hardware_concurrency();
  if (const std::optional<unsigned> allowed = processors_by_affinity()) processors = *allowed;
  if (const std::optional<unsigned> quota = processors_by_quota()) {
    // When the host count is unknown (zero), the quota stands alone.
    processors = processors == 0 ? *quota : std::min(processors, *quota);
  }
  return std::max(1U, processors);
}

}  // namespace native_kiv::support
