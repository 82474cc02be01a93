/*
 * Walks a sandbox home recursively without following links, keeping a bounded list of its entries
 * sorted by path while counting every entry. keep_first trims the list whenever it reaches four
 * times the limit plus four, and once more at the end.
 */
#include "home_listing.h"

#include <algorithm>
#include <system_error>

namespace native_kiv::support {

namespace {

std::string type_of(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory:
      return "directory";
    case std::filesystem::file_type::regular:
      return "file";
    case std::filesystem::file_type::symlink:
      return "symlink";
    case std::filesystem::file_type::fifo:
      return "fifo";
    case std::filesystem::file_type::socket:
      return "socket";
    default:
      return "other";
  }
}

void keep_first(std::vector<HomeEntry>& entries, std::size_t limit) {
  std::ranges::sort(entries, {}, &HomeEntry::path);
  if (entries.size() > limit) entries.resize(limit);
}

}  // namespace

HomeListing list_home(const std::filesystem::path& home, std::size_t limit) {
  HomeListing listing{home.string(), {}, 0};
  // With the default limit of 50, the list holds up to 204 entries before it is sorted and cut
  // back to 50.
  listing.entries.reserve(4 * limit + 4);
  std::error_code error;
  // Links are listed as links and never followed: the tool may have planted
  // one that leads anywhere.
  std::filesystem::recursive_directory_iterator walk(home, std::filesystem::directory_options::skip_permission_denied,
                                                    error);
  // An error when opening or advancing the walk ends it quietly, and the entries gathered so far
  // are still returned.
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    const std::filesystem::directory_entry& entry = *walk;
    HomeEntry listed{entry.path().lexically_relative(home).string(), type_of(entry.symlink_status().type()), {}};
    // If the size cannot be read, size stays empty and the listing carries on.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::error_code size_error;
      const std::uintmax_t size = entry.file_size(size_error);
      if (!size_error) listed.size = size;
    }
    listing.entries.push_back(std::move(listed));
    ++listing.total;
    // A tool may leave millions of files: keep only the first few by path.
    if (listing.entries.size() >= 4 * limit + 4) keep_first(listing.entries, limit);
  }
  keep_first(listing.entries, limit);
  return listing;
}

}  // namespace native_kiv::support
