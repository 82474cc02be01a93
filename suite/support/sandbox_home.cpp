#include "sandbox_home.h"

#include "case_context.h"
#include "case_failure.h"
#include "run_homes.h"
#include "transcript.h"
#include "utf8_path.h"
#include "whole_file.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace native_kiv::support {

SandboxHome::SandboxHome(TemporaryDirectory directory, std::string_view tool, RunHomes* owner)
    : directory_(std::move(directory)), tool_(tool), owner_(owner), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::~SandboxHome() {
  if (path().empty()) return;
  const CaseContext* context = current_case();
  if (context != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
    try {
      context->transcript.set_home_listing(list_home(path(), laid_out_));
    } catch (...) {
      // The listing only helps to read a failure; losing it changes nothing.
    }
  }
  const std::filesystem::path home = path();
  // Forgotten only once removed: an interrupt in between still removes it,
  // and the end of the run tries again what could not be removed now.
  if (directory_.remove() && owner_ != nullptr) owner_->forget(home);
}

void SandboxHome::lay_out_directory(const std::string& relative) {
  std::filesystem::create_directories(path() / utf8_path(relative));
  laid_out_.push_back({relative, std::nullopt});
}

void SandboxHome::lay_out_file(const std::string& relative, std::string_view bytes) {
  write_whole_file(path() / utf8_path(relative), bytes);
  laid_out_.push_back({relative, std::string(bytes)});
}

std::string settings_json(std::string_view tool_path) {
  std::string converted(tool_path);
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  return R"({"env":{"KIV":")" + converted + R"(","LIVE":")" + converted + R"( live"},"hooks":{}})";
}

namespace {

// A fresh home for `tool`: one of the program run's own when the case belongs to one.
SandboxHome make_home(std::string_view tool) {
  const CaseContext* context = current_case();
  if (context != nullptr && context->homes != nullptr) {
    return SandboxHome(context->homes->create(), tool, context->homes);
  }
  return SandboxHome(TemporaryDirectory("native_kiv-"), tool);
}

}  // namespace

SandboxHome setup_home_for(std::string_view tool_path, std::source_location where) {
  try {
    SandboxHome home = make_home(tool_path);
    // From here on the directory is owned, so a failure below still removes it.
    home.lay_out_directory(".claude");
    home.lay_out_file(".claude/settings.json", settings_json(tool_path));
    home.lay_out_file(".claude/LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
    return home;
  } catch (const std::exception& error) {
    fail_step(kGenericStepText, error, where);
  }
}

SandboxHome setup_home(std::source_location where) {
  const CaseContext* context = current_case();
  if (context == nullptr) fail_step(kGenericStepText, std::logic_error("no case is running"), where);
  return setup_home_for(context->tool, where);
}

}  // namespace native_kiv::support
