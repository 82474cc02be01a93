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

Store::Store(std::filesystem::path root) : root_(std::move(root)), kivery_(root_ / "kivery") {}

Store Store::from_environment() {
  const char* vsk_home = non_empty_env("VSK_HOME");
  const char* home = non_empty_env("HOME");
  if (vsk_home == nullptr && home == nullptr) throw Failure("cannot locate the store: set VSK_HOME or HOME");
  const char* variable = vsk_home != nullptr ? "VSK_HOME" : "HOME";
  const std::filesystem::path given(vsk_home != nullptr ? vsk_home : home);
  if (!given.is_absolute()) {
    throw Failure(std::string(variable) + " must be an absolute path, got '" + given.string() + "'");
  }
  return Store(vsk_home != nullptr ? given : given / ".vsk");
}

bool Store::has_perch(std::string_view id) const { return path_exists(kivery_ / id / perch_entry::kReady); }

std::vector<std::string> Store::perch_ids() const {
  std::vector<std::string> ids;
  for (std::string& name : list_directory(kivery_).value_or(std::vector<std::string>{})) {
    if (is_valid_id(name) && has_perch(name)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kiv
