/*
 * Records, in a JSON file under a host directory in the given home, which ids are live and which
 * was used last. Under an exclusive lock on that directory, update_live_registry reads and checks
 * the file, applies the change, and commits the result from a dot-named temporary file over the
 * old one. Without a home or that directory nothing happens; a malformed or unreadable file is
 * warned about and left as it is.
 */
#include "live_registry.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include "bounded_json.h"
#include "failure.h"
#include "posix_io.h"
#include "report.h"
#include "unique_fd.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxRegistryBytes = 1 << 20;

// Serialises read-modify-write cycles of the registry between processes; the
// lock is on the host's directory itself, so no lock file is left behind.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) fail_with_errno("cannot open " + dir.string(), errno);
    // A signal interrupting the wait only restarts it; any other error fails.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail_with_errno("cannot lock " + dir.string(), errno);
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// join appends only an absent id, touch never adds one, and both set last_used: from ids [a], join
// b gives [a,b], and touch c then keeps [a,b] with last_used c. leave keeps last_used as it was.
nlohmann::ordered_json apply(nlohmann::ordered_json registry, std::string_view id, LiveChange change) {
  auto& ids = registry["ids"];
  const auto listed = std::find(ids.begin(), ids.end(), id);
  if (change == LiveChange::leave) {
    if (listed != ids.end()) ids.erase(listed);
    return registry;
  }
  if (change == LiveChange::join && listed == ids.end()) ids.push_back(id);
  registry["last_used"] = id;
  return registry;
}

}  // namespace

void update_live_registry(const std::optional<std::filesystem::path>& home, std::string_view id,
                          LiveChange change, NameGenerator& names) {
  if (!home) return;
  const std::filesystem::path host_dir = *home / ".claude";
  const std::filesystem::path file = host_dir / "LIVE_AGENT_IDS.json";
  if (!std::filesystem::is_directory(host_dir)) return;

  const DirectoryLock lock(host_dir);
  nlohmann::ordered_json registry = {{"ids", nlohmann::ordered_json::array()}, {"last_used", ""}};
  try {
    if (const auto text = read_small_file(AT_FDCWD, file, kMaxRegistryBytes, Links::follow)) {
      registry = parse_bounded_json<nlohmann::ordered_json>(*text);
    }
  } catch (const Failure& problem) {
    warn("left " + file.string() + " alone: " + problem.what());
    return;
  }
  // Checked before apply, whose registry["ids"] relies on an object that holds an array; the
  // short-circuit keeps operator[] off a non-object.
  if (!registry.is_object() || !registry["ids"].is_array()) {
    warn("left " + file.string() + " alone: it is not a live-agent registry");
    return;
  }
  TempFile replacement(AT_FDCWD, host_dir / ("." + names.next("live")));
  if (const int error = write_parts(replacement.fd(), {apply(std::move(registry), id, change).dump()}); error != 0) {
    fail_with_errno("cannot write " + replacement.name(), error);
  }
  if (const int error = replacement.commit_as(AT_FDCWD, file, TempFile::OnExisting::replace); error != 0) {
    fail_with_errno("cannot replace " + file.string(), error);
  }
}

}  // namespace kiv
