#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "store.h"
#include "unique_fd.h"

namespace kiv {

// One perch, held open. Everything done to a perch goes through its
// descriptor and never follows a symbolic link, so that
//  - a perch removed, renamed or set up anew under the same id while we work
//    is never mistaken for this one (in_place() tells), and
//  - a symbolic link planted inside a perch never leads out of the store.
class PerchDir {
 public:
  // nullopt when kivery/<id> does not exist; a Failure when it is not a
  // directory of its own (a symbolic link, say).
  static std::optional<PerchDir> open(const Store& store, std::string_view id);

  const std::string& id() const noexcept { return id_; }
  int fd() const noexcept { return dir_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }

  // The ready marker exists: the perch is complete.
  bool is_ready() const;
  // kivery/<id> is still this very directory.
  bool in_place() const;

  // The directory `name` inside the perch; nullopt when it does not exist,
  // a Failure when it is something else.
  std::optional<UniqueFd> subdir(const std::string& name) const;
  // The same, made (0700) when missing.
  UniqueFd make_subdir(const std::string& name) const;

 private:
  PerchDir(std::string id, std::filesystem::path path, UniqueFd kivery, UniqueFd dir);

  std::string id_;
  std::filesystem::path path_;  // for messages only
  UniqueFd kivery_;
  UniqueFd dir_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Whether `path` names, without following a final symbolic link, the very
// directory open as `fd`: what is set up by path (a watch) may meanwhile have
// come to name another perch.
bool names_same_directory(const std::filesystem::path& path, int fd);

}  // namespace kiv
