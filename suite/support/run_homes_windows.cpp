// The Windows half of a run's homes: the run lock is a file open without
// sharing, so nobody else can open it while its run lives.
#include "run_homes.h"

#include "utf8_path.h"

#include <windows.h>

#include <string>
#include <utility>

namespace native_kiv::support {

namespace run_files {

process::UniqueHandle take_if_dead(const std::filesystem::path& lock) noexcept {
  // Opened only when nobody holds it: its run has died. Held by us from here
  // on, shared with nobody.
  return process::UniqueHandle(::CreateFileW(lock.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

void remove_name(const std::filesystem::path&, const process::UniqueHandle& held) noexcept {
  // Deleted when the last handle closes: until then the name stays, held.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(held.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

bool is_own_directory(const std::filesystem::path& path) noexcept {
  // A directory itself, not a link or junction that leads to one elsewhere;
  // the temporary directory is the user's own.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace run_files

RunLock::RunLock(const std::filesystem::path& directory) noexcept {
  try {
    for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
      const std::filesystem::path candidate =
          directory /
          utf8_path(std::string(run_files::kPrefix) + random_name_part() + std::string(run_files::kLockSuffix));
      // Made and held in one step, shared with nobody: while we hold it no
      // sweep can open it. DELETE access lets us remove its name while holding
      // it; the handle is not inherited.
      process::UniqueHandle file(::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.valid()) {
        path_ = candidate;
        file_ = std::move(file);
        return;
      }
      if (::GetLastError() != ERROR_FILE_EXISTS) return;
    }
  } catch (const std::exception&) {
    // No lock: homes are still made, only not named after the run.
  }
}

}  // namespace native_kiv::support
