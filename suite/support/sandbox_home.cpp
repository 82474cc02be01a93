#include "sandbox_home.h"

#include "cases.h"
#include "suite_run.h"
#include "transcript.h"

#include "utf8_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace native_kiv::support {

bool TemporaryDirectory::remove() noexcept {
  if (path_.empty()) return true;
  const bool removed = remove_tree(path_);
  path_.clear();
  return removed;
}

SandboxHome::SandboxHome(TemporaryDirectory directory, std::string_view tool, SandboxHomes* owner)
    : directory_(std::move(directory)), tool_(tool), owner_(owner), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::~SandboxHome() {
  if (path().empty()) return;
  const CaseContext* context = current_case();
  if (context != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
    try {
      context->transcript.set_home_listing(list_home(path()));
    } catch (...) {
      // The listing only helps to read a failure; losing it changes nothing.
    }
  }
  const std::filesystem::path home = path();
  // Forgotten only once removed: an interrupt in between still removes it,
  // and the end of the run tries again what could not be removed now.
  if (directory_.remove() && owner_ != nullptr) owner_->forget(home);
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
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + utf8_text(path));
  };
#ifdef _WIN32
  std::FILE* opened = ::_wfopen(path.c_str(), L"wb");
#else
  std::FILE* opened = std::fopen(path.c_str(), "wb");
#endif
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened, &std::fclose);
  if (!file) fail_with_errno("cannot create");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) fail_with_errno("cannot write");
  if (std::fclose(file.release()) != 0) fail_with_errno("cannot close");
}

namespace {

// A fresh home for `tool`: one of the program run's own when the case belongs to one.
SandboxHome make_home(std::string_view tool) {
  const CaseContext* context = current_case();
  if (context != nullptr && context->run != nullptr) {
    return SandboxHome(context->run->homes().create(), tool, &context->run->homes());
  }
  return SandboxHome(TemporaryDirectory("native_kiv-"), tool);
}

}  // namespace

SandboxHome setup_home_for(std::string_view tool_path, std::source_location where) {
  try {
    SandboxHome home = make_home(tool_path);
    // From here on the directory is owned, so a failure below still removes it.
    std::filesystem::create_directories(home.path() / ".claude");
    write_whole_file(home.path() / ".claude" / "settings.json", settings_json(tool_path));
    write_whole_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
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

namespace {

// How often, and how far apart, a home that a dying process of the tool
// still wrote into, or still held a file of open, is tried again.
constexpr int kRemoveAttempts = 20;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(5);

}  // namespace

namespace run_naming {

std::vector<std::filesystem::path> lock_files_in(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> locks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = utf8_text(entry.path().filename());
    if (name.starts_with(kPrefix) && name.ends_with(kLockSuffix)) locks.push_back(entry.path());
  }
  return locks;
}

std::vector<std::filesystem::path> homes_named_after(const std::filesystem::path& lock) {
  const std::string name = utf8_text(lock.filename());
  const std::string home_prefix = name.substr(0, name.size() - kLockSuffix.size()) + "-";
  std::vector<std::filesystem::path> homes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(lock.parent_path(), error)) {
    if (utf8_text(entry.path().filename()).starts_with(home_prefix)) homes.push_back(entry.path());
  }
  return homes;
}

}  // namespace run_naming

std::string RunLock::stem() const {
  const std::string name = utf8_text(path_.filename());
  return held() ? name.substr(0, name.size() - run_naming::kLockSuffix.size()) : std::string();
}

SandboxHomes::SandboxHomes() {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) return;
  remove_homes_of_dead_runs(directory);
  lock_ = std::make_unique<RunLock>(directory);
  if (lock_->held()) stem_ = lock_->stem();
}

SandboxHomes::~SandboxHomes() {
  std::lock_guard lock(mutex_);
  // Unnamed while still held, so no other run can take it for a dead one's;
  // kept while homes it names are left, so that the next run removes them.
  if (remove_live_homes() && lock_) lock_->remove_name();
}

TemporaryDirectory SandboxHomes::create() {
  std::unique_lock lock(mutex_);
  // Ending: the program is about to end itself, and no home may appear now.
  never_.wait(lock, [this] { return !ending_; });
  TemporaryDirectory home(stem_ + "-");
  live_.insert(home.path());
  return home;
}

void SandboxHomes::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  live_.erase(path);
}

bool SandboxHomes::remove_live_homes() noexcept {
  for (auto home = live_.begin(); home != live_.end();) {
    // A process of the tool's that was ended beside its leader may still be
    // finishing a system call that makes a file in the home, or (Windows)
    // still hold one open: look again a few times before leaving the home
    // to the next run's sweep.
    bool removed = remove_tree(*home);
    for (int attempt = 1; !removed && attempt < kRemoveAttempts; ++attempt) {
      std::this_thread::sleep_for(kRemoveRetryPause);
      removed = remove_tree(*home);
    }
    home = removed ? live_.erase(home) : std::next(home);
  }
  return live_.empty();
}

std::size_t SandboxHomes::remove_all_for_good() noexcept {
  std::lock_guard lock(mutex_);
  ending_ = true;
  const std::size_t homes = live_.size();
  // Still held until the program has ended; nothing is left to sweep after it.
  if (remove_live_homes() && lock_) lock_->remove_name();
  return homes;
}

std::string perch_info_json(std::string_view kiv_id, std::string_view state) {
  // Keys in the order of the tool's own records; one line, no line feed.
  const auto json_string = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
  return R"({"kiv_id":)" + json_string(kiv_id) +
         R"(,"pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":)" +
         json_string(state) + "}";
}

void write_perch(const std::filesystem::path& kivery, std::string_view kiv_id, std::string_view state) {
  const std::filesystem::path perch = kivery / kiv_id;
  std::filesystem::create_directories(perch / "inbox");
  write_whole_file(perch / "ready", "");
  write_whole_file(perch / "info.json", perch_info_json(kiv_id, state));
}

}  // namespace native_kiv::support
