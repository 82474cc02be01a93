#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "pause_point.h"

namespace kiv {

namespace {

// Whether `name` is one of the comma-separated `moments`.
bool among(std::string_view moments, std::string_view name) {
  for (;;) {
    const auto comma = moments.find(',');
    if (moments.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    moments.remove_prefix(comma + 1);
  }
}

}  // namespace

// KIV_PAUSE_AT names the moment to hold still at (or several, separated by
// commas: whichever comes), KIV_PAUSE_FILE a file that does not exist yet.
// Each time such a moment comes, the tool creates the file, and goes on once
// the test has removed it. A file, not a signal, so that the same tests hold
// the Windows build still.
void pause_point(std::string_view name) {
  const char* at = std::getenv("KIV_PAUSE_AT");
  const char* file = std::getenv("KIV_PAUSE_FILE");
  if (at == nullptr || file == nullptr || !among(at, name)) return;
  const std::filesystem::path flag(file);
  // Written under another name and renamed: the flag is closed before the
  // test can see it, and Windows refuses to delete a file still open.
  std::filesystem::path written = flag;
  written += ".part";
  std::ofstream(written).put('\n');
  std::error_code error;
  std::filesystem::rename(written, flag, error);
  while (std::filesystem::exists(flag, error)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace kiv
