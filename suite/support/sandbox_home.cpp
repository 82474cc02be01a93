#include "sandbox_home.h"

#include "checks.h"
#include "kiv_bin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace native_kiv::support {

SandboxHome::~SandboxHome() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string settings_json(std::string_view tool_path) {
  std::string converted(tool_path);
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  return R"({"env":{"KIV":")" + converted + R"(","LIVE":")" + converted + R"( live"},"hooks":{}})";
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fail_with_errno = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) fail_with_errno("cannot create");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) fail_with_errno("cannot write");
  if (std::fclose(file.release()) != 0) fail_with_errno("cannot close");
}

namespace {

std::filesystem::path make_unique_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "native_kiv-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace

SandboxHome setup_home_for(std::string_view tool_path, std::source_location where) {
  try {
    SandboxHome home(make_unique_directory());
    // From here on the directory is owned, so a failure below still removes it.
    std::filesystem::create_directories(home.path() / ".claude");
    write_whole_file(home.path() / ".claude" / "settings.json", settings_json(tool_path));
    write_whole_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
    return home;
  } catch (const std::exception& error) {
    fail_step(kGenericStepText, error, where);
  }
}

SandboxHome setup_home(std::source_location where) { return setup_home_for(kKivBin, where); }

}  // namespace native_kiv::support
