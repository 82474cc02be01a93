#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pause_point.h"

namespace kiv {

// KIV_PAUSE_AT names the moment to hold still at, KIV_PAUSE_FILE a file that
// does not exist yet. Each time the moment comes, the tool creates the file,
// and goes on once the test has removed it. A file, not a signal, so that the
// same tests hold the Windows build still.
void pause_point(std::string_view name) {
  const char* at = std::getenv("KIV_PAUSE_AT");
  const char* file = std::getenv("KIV_PAUSE_FILE");
  if (at == nullptr || file == nullptr || name != at) return;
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
