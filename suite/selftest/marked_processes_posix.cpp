// Other processes' environments as Linux shows them, in /proc; a system
// without it shows none to a program.

#include "marked_processes.h"

#include "support/whole_file.h"
#include "system_features.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace native_kiv::selftest {

// HAVE_PROC_FILESYSTEM comes from system_features.h and is fixed at compile time. Without it, the
// search below returns nothing.
bool marked_processes_can_be_found() { return HAVE_PROC_FILESYSTEM; }

#if !HAVE_PROC_FILESYSTEM
std::vector<MarkedProcess> processes_with_environment_entry(std::string_view) { return {}; }
#else
std::vector<MarkedProcess> processes_with_environment_entry(std::string_view entry) {
  std::vector<MarkedProcess> found;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename();
    // Only entries whose names are all digits are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment;
    try {
      environment = support::read_whole_file(process.path() / "environ");
    } catch (const std::system_error&) {
      continue;  // gone meanwhile, or another user's
    }
    // Entries are NUL-separated, and `at` steps past the next NUL. The check at the end of the
    // body breaks out before npos + 1 can wrap `at` back to 0 and restart the scan.
    for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
      // The whole entry, up to its NUL or the end of the block, must equal `entry`. A prefix such
      // as NAME=val does not match NAME=value.
      if (environment.compare(at, environment.find('\0', at) - at, entry) == 0) {
        std::ifstream comm(process.path() / "comm");
        std::string program;
        std::getline(comm, program);
        // The pid comes from the directory name, and the program from the first line of comm.
        found.push_back({std::stoi(name), program});
        break;
      }
      if (environment.find('\0', at) == std::string::npos) break;
    }
  }
  return found;
}
#endif

// The result of kill is ignored, so a process that is already gone is no error.
void kill_process(process::ProcessId pid) noexcept { ::kill(pid, SIGKILL); }

}  // namespace native_kiv::selftest
