#pragma once

// A file read or written whole, as the suite lays a home out and lists what
// is left in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace native_kiv::support {

// Creates or truncates `path` and writes all of `bytes`. Throws std::system_error.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of the file at `path`. Throws std::system_error.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace native_kiv::support
