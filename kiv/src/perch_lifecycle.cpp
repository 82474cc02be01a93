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
  if (error) warn("could not delete all of " + dir.string() + ": " + error.message());
}

}  // namespace

void create_perch(const Store& store, const PerchInfo& info, NameGenerator& names) {
  const PerchPaths perch = store.perch(info.kiv_id);
  if (!path_exists(store.root())) {
    // The store's parents are the user's directories, made with their umask.
    if (const auto parent = store.root().parent_path(); !parent.empty()) std::filesystem::create_directories(parent);
    make_private_dir(store.root());
  }
  make_private_dir(store.kivery());
  make_private_dir(perch.dir);
  make_private_dir(perch.inbox);
  write_perch_info(store, info, names);
  UniqueFd ready(::open(perch.ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!ready) fail_with_errno("cannot create " + perch.ready.string(), errno);
}

bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names) {
  const std::filesystem::path doomed = store.kivery() / ("." + names.next(kRemovalTag));
  if (::rename((store.kivery() / entry).c_str(), doomed.c_str()) != 0) {
    if (errno == ENOENT) return false;
    fail_with_errno("cannot remove perch '" + std::string(entry) + "'", errno);
  }
  delete_tree(doomed);
  return true;
}

int remove_abandoned_removals(const Store& store) {
  int removed = 0;
  for (const std::string& name : list_directory(store.kivery()).value_or(std::vector<std::string>{})) {
    if (name.starts_with('.') && tag_of_name(std::string_view(name).substr(1)) == kRemovalTag) {
      delete_tree(store.kivery() / name);
      ++removed;
    }
  }
  return removed;
}

void remove_stale_temporaries(const PerchPaths& perch) {
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  for (const std::string& name : list_directory(perch.tmp).value_or(std::vector<std::string>{})) {
    const std::filesystem::path file = perch.tmp / name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;  // its writer finished meanwhile
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (modified < cutoff) ::unlink(file.c_str());
  }
}

}  // namespace kiv
