#include "store.h"

#include <algorithm>
#include <cstdlib>

#include "failure.h"
#include "ids.h"
#include "posix_io.h"

namespace kiv {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

PerchPaths::PerchPaths(const std::filesystem::path& perch_dir)
    : dir(perch_dir),
      ready(perch_dir / "ready"),
      info(perch_dir / "info.json"),
      inbox(perch_dir / "inbox"),
      deferred(perch_dir / "deferred"),
      tmp(perch_dir / "tmp"),
      last(perch_dir / "last"),
      rejected(perch_dir / "rejected") {}

Store::Store(std::filesystem::path root) : root_(std::move(root)), kivery_(root_ / "kivery") {}

Store Store::from_environment() {
  if (const char* vsk_home = non_empty_env("VSK_HOME")) return Store(vsk_home);
  if (const char* home = non_empty_env("HOME")) return Store(std::filesystem::path(home) / ".vsk");
  throw Failure("cannot locate the store: set VSK_HOME or HOME");
}

PerchPaths Store::perch(std::string_view id) const { return PerchPaths(kivery_ / id); }

bool Store::has_perch(std::string_view id) const { return path_exists(kivery_ / id / "ready"); }

std::vector<std::string> Store::perch_ids() const {
  std::vector<std::string> ids;
  for (std::string& name : list_directory(kivery_).value_or(std::vector<std::string>{})) {
    if (is_valid_id(name) && has_perch(name)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kiv
