#include "sandbox_home.h"

#include "case_context.h"
#include "checks.h"
#include "home_listing.h"
#include "kiv_bin.h"
#include "sandbox_homes.h"
#include "suite_run.h"
#include "transcript.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace native_kiv::support {

SandboxHome::SandboxHome(std::filesystem::path path, SandboxHomes* owner) noexcept
    : path_(std::move(path)), owner_(owner), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      owner_(std::exchange(other.owner_, nullptr)),
      exceptions_at_start_(other.exceptions_at_start_) {}

SandboxHome::~SandboxHome() {
  if (path_.empty()) return;
  const CaseContext* context = current_case();
  if (context != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
    try {
      context->transcript.set_home_listing(list_home(path_));
    } catch (...) {
      // The listing only helps to read a failure; losing it changes nothing.
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (owner_ != nullptr) owner_->forget(path_);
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

// A fresh home: one of the program run's own when the case belongs to one.
SandboxHome make_home() {
  const CaseContext* context = current_case();
  if (context != nullptr && context->run != nullptr) {
    return SandboxHome(context->run->homes().create(), &context->run->homes());
  }
  return SandboxHome(make_unique_directory());
}

}  // namespace

SandboxHome setup_home_for(std::string_view tool_path, std::source_location where) {
  try {
    SandboxHome home = make_home();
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
