#include "identity.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "diagnostics.h"
#include "posix_io.h"
#include "unique_fd.h"

namespace kiv {
namespace {

// The session id is stored in perch records and shown; the agent host sets
// it, but nothing stops anyone else from setting it to anything.
constexpr std::size_t kMaxSessionIdBytes = 256;

std::string session_id_from_environment() {
  const char* value = std::getenv("KIV_SESSION_ID");
  if (value == nullptr) return {};
  const std::string_view session = value;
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
  return std::make_tuple(!record.info.is_worker(), std::string_view(record.info.started),
                         std::string_view(record.id));
}

constexpr std::size_t kMaxRegistryBytes = 1 << 20;

// Serialises read-modify-write cycles of the registry between processes; the
// lock is on the host's directory itself, so no lock file is left behind.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) fail_with_errno("cannot open " + dir.string(), errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail_with_errno("cannot lock " + dir.string(), errno);
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

Context Context::from_environment() {
  std::string session = session_id_from_environment();
  const char* home = std::getenv("HOME");
  return Context{Store::from_environment(), std::move(session),
                 home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt,
                 NameGenerator()};
}

std::string resolve_own_id(const Store& store, const std::optional<std::string>& given_id,
                           std::string_view session_id, std::string_view how_to_name_it) {
  if (given_id) {
    require_valid_id(*given_id, "own");
    return *given_id;
  }
  if (!session_id.empty()) {
    std::vector<PerchRecord> records = read_perch_records(store);
    std::erase_if(records, [session_id](const PerchRecord& record) { return record.info.session_id != session_id; });
    const auto best = std::max_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return preference(a) < preference(b);
    });
    if (best != records.end()) return best->id;
  }
  throw Failure("Could not determine your perch: no id was given" +
                std::string(session_id.empty() ? " and KIV_SESSION_ID is not set"
                                               : " and no perch belongs to session '" + std::string(session_id) + "'") +
                ". Name it explicitly, e.g. " + std::string(how_to_name_it));
}

void update_live_registry(const std::optional<std::filesystem::path>& home, std::string_view id,
                          LiveChange change, NameGenerator& names) {
  if (!home) return;
  const std::filesystem::path host_dir = *home / ".claude";
  const std::filesystem::path file = host_dir / "LIVE_AGENT_IDS.json";
  if (!std::filesystem::is_directory(host_dir)) return;

  const DirectoryLock lock(host_dir);
  std::optional<std::string> current;
  try {
    current = read_small_file(AT_FDCWD, file, kMaxRegistryBytes, Links::follow);
  } catch (const Failure& problem) {
    warn("left " + file.string() + " alone: " + problem.what());
    return;
  }
  const auto changed = change_live_registry(current, id, change);
  if (!changed) {
    warn("left " + file.string() + " alone: it is not a live-agent registry");
    return;
  }
  TempFile replacement(AT_FDCWD, host_dir / ("." + names.next("live")));
  if (const int error = write_parts(replacement.fd(), {*changed}); error != 0) {
    fail_with_errno("cannot write " + replacement.name(), error);
  }
  if (const int error = replacement.commit_as(AT_FDCWD, file, TempFile::OnExisting::replace); error != 0) {
    fail_with_errno("cannot replace " + file.string(), error);
  }
}

}  // namespace kiv
