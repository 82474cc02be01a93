#include "file_io.h"

#include <array>

#include "diagnostics.h"

namespace kiv {

std::optional<FileIdentity> identity_of_entry(int dir_fd, const std::string& name) {
  return look_up_identity(dir_fd, name).identity;
}

std::optional<std::string> read_small_file(int dir_fd, const std::string& name, std::size_t max_bytes, Links links) {
  const std::optional<UniqueFd> fd = open_regular_file(dir_fd, name, links);
  if (!fd) return std::nullopt;
  std::string contents;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ReadResult got = read_some(fd->get(), chunk.data(), chunk.size());
    if (got.error != 0) fail_with_errno("cannot read " + name, got.error);
    if (got.bytes == 0) return contents;
    contents.append(chunk.data(), got.bytes);
    // Stops at the first chunk past the cap: a file that grows without end
    // costs no more than max_bytes and a chunk.
    if (contents.size() > max_bytes) {
      throw Failure(name + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
}

}  // namespace kiv
