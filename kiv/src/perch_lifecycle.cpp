/*
 * Creates and removes perches and sweeps their leftovers. create_perch makes the store's missing
 * parents and the perch directory private, then the inbox, then the record, and the ready marker
 * last. remove_perch first renames the perch to a hidden name tagged "gone" and only then deletes
 * the tree, so that remove_abandoned_removals can later find and finish a deletion that was cut
 * short. remove_stale_temporaries drops entries in a perch's tmp directory that have gone
 * unmodified for kStaleTemporaryAge.
 */
#include "perch_lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "failure.h"
#include "perch_records.h"
#include "posix_io.h"
#include "report.h"
#include "unique_fd.h"

namespace kiv {
namespace {

constexpr std::string_view kRemovalTag = "gone";

void delete_tree(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  // Only a warning: the perch is already out of sight under its hidden name, and
  // remove_abandoned_removals takes up what is left.
  if (error) warn("could not delete all of " + dir.string() + ": " + error.message());
}

}  // namespace

void create_perch(const Store& store, const PerchInfo& info, NameGenerator& names) {
  // The store's missing parents are made private like the store itself.
  std::filesystem::path made;
  // Walks the path one component at a time; a bare root has no relative path and is skipped, so
  // for /home/u/.kiv/kivery each of home, u, .kiv and kivery is made only where it does not exist.
  for (const auto& part : store.kivery()) {
    made /= part;
    if (made.has_relative_path() && !path_exists(made)) make_private_dir(made);
  }
  auto perch = PerchDir::open(store, info.kiv_id);
  if (!perch) {
    make_private_dir(store.kivery() / info.kiv_id);
    perch = PerchDir::open(store, info.kiv_id);
    if (!perch) fail_with_errno("cannot create perch '" + info.kiv_id + "'", ENOENT);
  }
  perch->make_subdir(perch_entry::kInbox);
  write_perch_info(*perch, info, names);
  // O_NOFOLLOW keeps a link planted under the marker's name from being followed; an existing
  // marker is reused as it is.
  UniqueFd ready(::openat(perch->fd(), perch_entry::kReady, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!ready) fail_with_errno("cannot create " + (perch->path() / perch_entry::kReady).string(), errno);
}

bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names) {
  // The leading dot hides the entry, and a generated name keeps two removals running at once from
  // picking the same target.
  const std::filesystem::path doomed = store.kivery() / ("." + names.next(kRemovalTag));
  if (::rename((store.kivery() / entry).c_str(), doomed.c_str()) != 0) {
    // ENOENT means there was no such perch, or another removal renamed it first.
    if (errno == ENOENT) return false;
    fail_with_errno("cannot remove perch '" + std::string(entry) + "'", errno);
  }
  delete_tree(doomed);
  return true;
}

int remove_abandoned_removals(const Store& store) {
  int removed = 0;
  for (const std::string& name : list_directory(store.kivery()).value_or(std::vector<std::string>{})) {
    // The dot is stripped before the tag is read, matching the name remove_perch builds.
    if (name.starts_with('.') && tag_of_name(std::string_view(name).substr(1)) == kRemovalTag) {
      delete_tree(store.kivery() / name);
      ++removed;
    }
  }
  return removed;
}

void remove_stale_temporaries(const PerchDir& perch) {
  const auto tmp = perch.subdir(perch_entry::kTmp);
  if (!tmp) return;
  // Entries last modified more than an hour before now are stale: at 12:00 the cutoff is 11:00.
  // Failures to unlink are ignored.
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  for (const std::string& name : list_directory(*tmp)) {
    struct stat info {};
    if (::fstatat(tmp->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // its writer finished meanwhile
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // A directory here is the claim place of a poller that died while making
    // it, and empty.
    if (modified < cutoff) ::unlinkat(tmp->get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  }
}

}  // namespace kiv
