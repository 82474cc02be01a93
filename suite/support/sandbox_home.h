#pragma once

// The throw-away home of one case: a private temporary directory holding the
// agent host's two settings files, which name the tool the home is set up for.

#include "temporary_directory.h"
#include "transcript.h"

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

class RunHomes;

// Dropping it removes the whole tree. A home dropped while its case is
// failing first lists what it holds into the case's transcript, since what
// the tool leaves on disk is part of what is judged.
class SandboxHome {
 public:
  // Owns `directory`, made by `owner` when there is one, as a home for the
  // tool at `tool`.
  SandboxHome(TemporaryDirectory directory, std::string_view tool, RunHomes* owner = nullptr);
  SandboxHome(SandboxHome&& other) noexcept = default;
  SandboxHome& operator=(SandboxHome&&) = delete;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const noexcept { return directory_.path(); }
  // The tool whose settings the home holds: what runs in it run.
  const std::string& tool() const noexcept { return tool_; }

  // Makes the directory `relative` (forward slashes) in the home, with its
  // missing parents, as the suite's own: a failing case's transcript says so.
  void lay_out_directory(const std::string& relative);
  // Writes `bytes` into the file `relative` as the suite's own, likewise.
  // Throws std::system_error or std::filesystem::filesystem_error.
  void lay_out_file(const std::string& relative, std::string_view bytes);

 private:
  TemporaryDirectory directory_;
  std::string tool_;
  RunHomes* owner_ = nullptr;
  // What the suite laid out in the home before the tool ran.
  std::vector<LaidOut> laid_out_;
  // Exceptions in flight when the home was made: more when it is dropped
  // means the case is ending by a failure.
  int exceptions_at_start_;
};

// The agent host's settings text for a tool at `tool_path`: backslashes become
// forward slashes, and the path is inserted without further escaping.
std::string settings_json(std::string_view tool_path);

// The empty registry of live agent identities.
inline constexpr std::string_view kLiveAgentIdsJson = R"({"ids":[],"last_used":""})";

// Makes a sandbox home whose settings name `tool_path`.
SandboxHome setup_home_for(std::string_view tool_path, std::source_location where = std::source_location::current());

// Makes a sandbox home for the tool under test of the case running on this
// thread. Any failure is a step failure with the generic text.
SandboxHome setup_home(std::source_location where = std::source_location::current());

}  // namespace native_kiv::support
