#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_kiv::support {

// An entry of a sandbox home as a failed case lists it.
struct HomeEntry {
  // Relative to the home.
  std::string path;
  // "directory", "file", "symlink", "fifo", "socket" or "other".
  std::string type;
  // Bytes, for files.
  std::optional<std::uintmax_t> size;
};

// What a sandbox home holds: its first entries by path, and how many there
// were in all.
struct HomeListing {
  std::string home;
  std::vector<HomeEntry> entries;
  std::size_t total = 0;
};

// Lists `home` without following links, at most `limit` entries.
HomeListing list_home(const std::filesystem::path& home, std::size_t limit = 50);

}  // namespace native_kiv::support
