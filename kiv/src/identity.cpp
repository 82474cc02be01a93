#include "identity.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "diagnostics.h"
#include "file_io.h"
#include "os_process.h"
#include "pause_point.h"
#include "unique_fd.h"

namespace kiv {
namespace {

// The session id is stored in perch records and shown; the agent host sets
// it, but nothing stops anyone else from setting it to anything.
constexpr std::size_t kMaxSessionIdBytes = 256;

std::string session_id_from_environment() {
  const auto value = environment_variable("KIV_SESSION_ID");
  if (!value) return {};
  const std::string_view session = *value;
  const char* fault = nullptr;
  if (session.size() > kMaxSessionIdBytes) {
    fault = "is longer than 256 bytes";
  } else if (!is_valid_utf8(session)) {
    fault = "is not valid UTF-8";
  } else if (has_control_characters(session)) {
    fault = "holds control characters";
  }
  if (fault == nullptr) return std::string(session);
  throw Failure("the environment variable KIV_SESSION_ID " + std::string(fault) + " ('" +
                escape_for_terminal(session.substr(0, kMaxSessionIdBytes)) + "'); nothing was done");
}

// Orders candidates so that the preferred one comes last.
auto preference(const PerchRecord& record) {
  return std::make_tuple(!record.info.is_worker(), std::string_view(record.info.started), std::string_view(record.id));
}

constexpr std::size_t kMaxRegistryBytes = 1 << 20;

std::optional<std::filesystem::path> home_from_environment() {
  for (const char* variable : home_variables()) {
    if (auto home = environment_variable(variable); home && !home->empty()) return path_from_utf8(*home);
  }
  return std::nullopt;
}

// The registry is rewritten through a temporary file of this tag beside it.
constexpr std::string_view kRegistryTemporaryTag = "live";

// Deletes the temporary files that rewrites killed midway left in the host's
// directory: only ours ('.' and a name made for our tag, nothing else the
// host keeps there), and only once stale, as the store's temporaries are.
void remove_stale_registry_temporaries(const UniqueFd& host_dir, const std::filesystem::path& host_path) {
  try {
    const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
    for (const std::string& name : list_directory(host_dir)) {
      if (!name.starts_with('.') || !is_generated_name(std::string_view(name).substr(1), kRegistryTemporaryTag)) {
        continue;
      }
      const auto info = entry_info(host_dir.get(), name);
      if (info && !info->is_directory && info->modified < cutoff) remove_file(host_dir.get(), name);
    }
  } catch (const Failure& problem) {
    warn("left the temporary files in " + utf8_of(host_path) + " alone: " + problem.what());
  }
}

}  // namespace

Context Context::from_environment() {
  std::string session = session_id_from_environment();
  return Context{Store::from_environment(), std::move(session), home_from_environment(), NameGenerator()};
}

std::string resolve_own_id(const Store& store, const std::optional<std::string>& given_id, std::string_view session_id,
                           std::string_view how_to_name_it) {
  if (given_id) {
    require_valid_id(*given_id, "own");
    return *given_id;
  }
  if (!session_id.empty()) {
    std::vector<PerchRecord> records = read_perch_records(store);
    std::erase_if(records, [session_id](const PerchRecord& record) { return record.info.session_id != session_id; });
    const auto best = std::max_element(records.begin(), records.end(),
                                       [](const auto& a, const auto& b) { return preference(a) < preference(b); });
    if (best != records.end()) return best->id;
  }
  throw Failure("Could not determine your perch: no id was given" +
                std::string(session_id.empty() ? " and KIV_SESSION_ID is not set"
                                               : " and no perch belongs to session '" + std::string(session_id) + "'") +
                ". Name it explicitly, e.g. " + std::string(how_to_name_it));
}

void update_live_registry(const std::optional<std::filesystem::path>& home, const Store& store, std::string_view id,
                          LiveChange change, NameGenerator& names) {
  if (!home) return;
  const std::filesystem::path host_dir = *home / ".claude";
  const std::filesystem::path file = host_dir / "LIVE_AGENT_IDS.json";
  if (!std::filesystem::is_directory(host_dir)) return;

  // Serialises read-modify-write cycles of the registry between processes;
  // the lock is on the host's directory itself, so no lock file is left
  // behind.
  const auto host_fd = open_directory_following(host_dir);
  if (!host_fd) return;
  const DirectoryLock lock(*host_fd, utf8_of(host_dir));
  std::optional<std::string> current;
  try {
    current = read_small_file(kByPath, utf8_of(file), kMaxRegistryBytes, Links::follow);
  } catch (const Failure& problem) {
    warn("left " + utf8_of(file) + " alone: " + problem.what());
    return;
  }
  const auto changed = change_live_registry(current, id, change, store.perch_ids());
  if (!changed) {
    warn("left " + utf8_of(file) + " alone: it is not a live-agent registry");
    return;
  }
  remove_stale_registry_temporaries(*host_fd, host_dir);
  TempFile replacement(kByPath, utf8_of(host_dir / ("." + names.next(kRegistryTemporaryTag))));
  if (const int error = write_parts(replacement.fd(), {*changed}); error != 0) {
    fail_with_errno("cannot write " + replacement.name(), error);
  }
  pause_point("live-registry-written");
  if (const int error = replacement.commit_as(kByPath, utf8_of(file), TempFile::OnExisting::replace); error != 0) {
    fail_with_errno("cannot replace " + utf8_of(file), error);
  }
}

}  // namespace kiv
