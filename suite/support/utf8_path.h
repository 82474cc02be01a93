#pragma once

// Paths as UTF-8 text, the one form in which tool runs, transcripts and
// messages take them. Windows keeps paths in UTF-16, and there a path made
// from a std::string, or turned into one by string(), goes through the
// process's ANSI code page instead; the char8_t forms convert as UTF-8 on
// every platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace native_kiv::support {

// `path` as UTF-8 text.
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// `path` as UTF-8 text with forward slashes, whatever the platform's own
// separator: how a listing shows paths inside a home alike everywhere.
inline std::string generic_utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return {text.begin(), text.end()};
}

// The path whose UTF-8 text is `text`.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace native_kiv::support
