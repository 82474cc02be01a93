#include "store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "diagnostics.h"
#include "file_io.h"
#include "os_process.h"
#include "pause_point.h"

namespace kiv {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = environment_variable(name);
  if (value && value->empty()) value.reset();
  return value;
}

// Far above any record this tool writes; a bigger file is not a record.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

constexpr std::string_view kRemovalTag = "gone";

void delete_tree(const std::filesystem::path& dir) {
  if (const std::error_code error = remove_tree(dir)) {
    warn("could not delete all of " + utf8_of(dir) + ": " + error.message());
  }
}

// A relative path would mean a different store in every working directory.
std::filesystem::path absolute_from_environment(const char* variable, const std::string& value) {
  std::filesystem::path given = path_from_utf8(value);
  if (!given.is_absolute()) throw Failure(std::string(variable) + " must be an absolute path, got '" + value + "'");
  return given;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// The record in the directory says whose perch it is. One that cannot be
// read is no owner's: it is reported where the record itself is read.
void refuse_other_case(int dir_fd, const std::string& record, std::string_view id) {
  std::optional<std::string> text;
  try {
    text = read_small_file(dir_fd, record, kMaxRecordBytes);
  } catch (const Failure&) {
    return;
  }
  const auto owner = text ? recorded_perch_id(*text) : std::nullopt;
  // The owner differs from a valid id only in case, so it is valid too and
  // safe to show.
  if (owner && *owner != id && equal_ignoring_case(*owner, id)) {
    throw Failure("kivery/" + std::string(id) + " holds the perch of '" + *owner +
                  "': the store's file system does not tell upper from lower case, so ids that differ only in case "
                  "cannot each have a perch there; use another id");
  }
}

}  // namespace

Store::Store(std::filesystem::path root) : root_(std::move(root)), kivery_(root_ / "kivery") {}

Store Store::from_environment() {
  if (const auto vsk_home = non_empty_env("VSK_HOME")) return Store(absolute_from_environment("VSK_HOME", *vsk_home));
  std::string variables;
  for (const char* variable : home_variables()) {
    if (const auto home = non_empty_env(variable)) return Store(absolute_from_environment(variable, *home) / ".vsk");
    variables += std::string(" or ") + variable;
  }
  throw Failure("cannot locate the store: set VSK_HOME" + variables);
}

bool Store::has_perch(std::string_view id) const {
  if (!path_exists(kivery_ / id / perch_entry::kReady)) return false;
  refuse_perch_of_other_case(*this, id);
  return true;
}

std::vector<std::string> Store::perch_ids() const {
  std::vector<std::string> ids;
  for (std::string& name : list_directory(kivery_).value_or(std::vector<std::string>{})) {
    // Listed, a name is the directory's own: no check of its case is due.
    if (is_valid_id(name) && path_exists(kivery_ / name / perch_entry::kReady)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

PerchDir::PerchDir(std::string id, std::filesystem::path path, UniqueFd kivery, UniqueFd dir)
    : id_(std::move(id)),
      path_(std::move(path)),
      kivery_(std::move(kivery)),
      dir_(std::move(dir)),
      identity_(identity_of(dir_.get())) {}

std::optional<PerchDir> PerchDir::open(const Store& store, std::string_view id) {
  // The store itself may be a link the user made; its perches may not.
  auto kivery = open_directory_following(store.kivery());
  if (!kivery) return std::nullopt;
  const std::string name(id);
  auto dir = open_directory(kivery->get(), name);
  if (!dir) return std::nullopt;
  refuse_other_case(dir->get(), perch_entry::kInfo, id);
  return PerchDir(name, store.perch_dir(id), std::move(*kivery), std::move(*dir));
}

bool PerchDir::is_ready() const { return entry_exists(dir_.get(), perch_entry::kReady); }

bool PerchDir::in_place() const { return identity_of_entry(kivery_.get(), id_) == identity_; }

bool PerchDir::seen_replaced() const {
  // A second look could find a perch set up anew after the first found none.
  const EntryIdentity now = look_up_identity(kivery_.get(), id_);
  pause_point("perch-looked-at");
  if (now.identity) return *now.identity != identity_;
  return now.error == ENOENT;
}

std::optional<UniqueFd> PerchDir::subdir(const std::string& name) const {
  try {
    return open_directory(dir_.get(), name);
  } catch (const Failure& problem) {
    throw Failure("perch '" + id_ + "': " + problem.what());
  }
}

UniqueFd PerchDir::make_subdir(const std::string& name) const {
  if (auto existing = subdir(name)) return std::move(*existing);
  try {
    make_private_dir(dir_.get(), name);
  } catch (const NoRoomLeft& problem) {
    throw NoRoomLeft("perch '" + id_ + "': " + problem.what());
  } catch (const Failure& problem) {
    throw Failure("perch '" + id_ + "': " + problem.what());
  }
  if (auto made = subdir(name)) return std::move(*made);
  fail_with_errno("perch '" + id_ + "': cannot open " + name, ENOENT);
}

void refuse_perch_of_other_case(const Store& store, std::string_view id) {
  refuse_other_case(kByPath, utf8_of(store.perch_dir(id) / perch_entry::kInfo), id);
}

bool names_same_directory(const std::filesystem::path& path, int fd) {
  return identity_of_entry(kByPath, utf8_of(path)) == identity_of(fd);
}

namespace {

// The record of perch `id` in the file `name` of `dir_fd`.
std::optional<PerchInfo> read_record(int dir_fd, const std::string& name, std::string_view id) {
  try {
    const auto text = read_small_file(dir_fd, name, kMaxRecordBytes);
    if (!text) return std::nullopt;
    return parse_perch_info(*text, id);
  } catch (const std::exception& problem) {
    warn("skipping perch '" + std::string(id) + "': its info.json is unusable (" + problem.what() + ")");
    return std::nullopt;
  }
}

}  // namespace

std::optional<PerchInfo> read_perch_info(const Store& store, std::string_view id) {
  return read_record(kByPath, utf8_of(store.perch_dir(id) / perch_entry::kInfo), id);
}

std::optional<PerchInfo> read_perch_info(int perch_fd, std::string_view id) {
  return read_record(perch_fd, perch_entry::kInfo, id);
}

std::vector<PerchRecord> read_perch_records(const Store& store) {
  std::vector<PerchRecord> records;
  for (std::string& id : store.perch_ids()) {
    if (auto info = read_perch_info(store, id)) {
      records.push_back({std::move(id), std::move(*info)});
    } else if (!path_exists(store.perch_dir(id) / perch_entry::kInfo)) {
      warn("skipping perch '" + id + "': it has no info.json");
    }
  }
  return records;
}

void write_perch_info(const PerchDir& perch, const PerchInfo& info, NameGenerator& names) {
  const UniqueFd tmp = perch.make_subdir(perch_entry::kTmp);
  TempFile file(tmp.get(), names.next("info"));
  // No fsync: a record lost in a crash is rewritten by the next setup or
  // reboot, and the rename alone keeps readers from seeing half of one.
  if (const int error = write_parts(file.fd(), {to_json(info)}); error != 0) {
    fail_with_errno("cannot write the record of perch '" + perch.id() + "'", error);
  }
  if (const int error = file.commit_as(perch.fd(), perch_entry::kInfo, TempFile::OnExisting::replace); error != 0) {
    fail_with_errno("cannot replace " + utf8_of(perch.path() / perch_entry::kInfo), error);
  }
}

void create_perch(const Store& store, const PerchInfo& info, NameGenerator& names) {
  // The store's missing parents are made private like the store itself.
  std::filesystem::path made;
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
  // What a poller needs is made now, so that reading the messages later
  // takes no new inode, which a full file system may not have.
  perch->make_subdir(perch_entry::kLast);
  perch->make_subdir(perch_entry::kClaimed);
  write_perch_info(*perch, info, names);
  if (const int error = create_empty_file(perch->fd(), perch_entry::kReady); error != 0) {
    fail_with_errno("cannot create " + utf8_of(perch->path() / perch_entry::kReady), error);
  }
}

namespace {

// kivery/<entry> held still for its removal: the perch's lock is held
// exclusively, so no sender is between committing a message into it and
// looking whether it is still in place, and no other removal sets it aside.
struct HeldEntry {
  UniqueFd kivery;
  std::optional<UniqueFd> dir;            // none when the entry is no directory
  std::optional<ReadersWriterLock> lock;  // on dir
};

// nullopt when there is no kivery/<entry>.
std::optional<HeldEntry> hold_entry(const Store& store, const std::string& entry) {
  auto kivery = open_directory_following(store.kivery());
  if (!kivery) return std::nullopt;
  for (;;) {
    std::optional<UniqueFd> dir;
    try {
      dir = open_directory(kivery->get(), entry);
    } catch (const Failure&) {
      // A link or a file: no sender commits into it.
      return HeldEntry{std::move(*kivery), std::nullopt, std::nullopt};
    }
    if (!dir) return std::nullopt;
    auto lock = ReadersWriterLock::try_lock(dir->get(), ReadersWriterLock::Mode::exclusive);
    if (!lock) {
      pause_point("perch-removal-waiting");
      lock.emplace(dir->get(), ReadersWriterLock::Mode::exclusive, "perch '" + entry + "'");
    }
    // Removed, or removed and set up anew, while we waited: look again.
    if (look_up_identity(kivery->get(), entry).identity == identity_of(dir->get())) {
      return HeldEntry{std::move(*kivery), std::move(dir), std::move(lock)};
    }
  }
}

// Takes kivery/<entry>, held, out of sight as kivery/<doomed>; false when
// it is gone.
bool set_aside(const HeldEntry& held, const std::string& entry, const std::string& doomed) {
  const int error = rename_entry(held.kivery.get(), entry, held.kivery.get(), doomed);
  if (error == ENOENT) return false;
  if (error != 0) fail_with_errno("cannot remove perch '" + entry + "'", error);
  return true;
}

}  // namespace

bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names) {
  const std::string name(entry);
  const std::string doomed = "." + names.next(kRemovalTag);
  {
    const auto held = hold_entry(store, name);
    if (!held || !set_aside(*held, name, doomed)) return false;
  }
  delete_tree(store.kivery() / doomed);
  return true;
}

Removal remove_perch_if(const Store& store, const PerchDir& perch, NameGenerator& names,
                        const std::function<bool(int)>& unused) {
  const std::string doomed = "." + names.next(kRemovalTag);
  {
    const auto held = hold_entry(store, perch.id());
    const FileIdentity examined = identity_of(perch.fd());
    if (!held || !held->dir || identity_of(held->dir->get()) != examined) return Removal::gone;
    if (!set_aside(*held, perch.id(), doomed)) return Removal::gone;
    pause_point("perch-set-aside");
    const int kivery = held->kivery.get();
    bool still_unused = false;
    try {
      // Opened anew where it now is: Wine does not follow a directory moved
      // by name in the path of a handle held open.
      const auto aside = open_directory(kivery, doomed);
      still_unused = aside && identity_of(aside->get()) == examined && unused(aside->get());
    } catch (const std::exception& problem) {
      warn(problem.what());  // what cannot be told keeps the perch
    }
    if (!still_unused) {
      if (rename_directory_no_replace(kivery, doomed, kivery, perch.id()) != 0) {
        // Set up anew meanwhile: the one set aside must not be taken for
        // an abandoned removal.
        const std::string kept = "." + names.next("kept");
        rename_entry(kivery, doomed, kivery, kept);
        warn("perch '" + perch.id() + "' was set up anew while it was looked at; the old one is kept as " +
             utf8_of(store.kivery() / kept));
      }
      return Removal::kept;
    }
  }
  delete_tree(store.kivery() / doomed);
  return Removal::removed;
}

namespace {

// Whether the perch set aside as kivery/<name> is held by the removal that
// set it aside (remove_perch_if), which may yet put it back.
bool being_judged(const Store& store, const std::string& name) {
  try {
    const auto kivery = open_directory_following(store.kivery());
    const auto dir = kivery ? open_directory(kivery->get(), name) : std::nullopt;
    return dir && !ReadersWriterLock::try_lock(dir->get(), ReadersWriterLock::Mode::exclusive);
  } catch (const Failure&) {
    return false;  // no directory: nothing a removal holds
  }
}

}  // namespace

int remove_abandoned_removals(const Store& store) {
  int removed = 0;
  for (const std::string& name : list_directory(store.kivery()).value_or(std::vector<std::string>{})) {
    if (name.starts_with('.') && tag_of_name(std::string_view(name).substr(1)) == kRemovalTag) {
      if (being_judged(store, name)) continue;
      delete_tree(store.kivery() / name);
      ++removed;
    }
  }
  return removed;
}

void remove_stale_temporaries(const PerchDir& perch) {
  const auto tmp = perch.subdir(perch_entry::kTmp);
  if (!tmp) return;
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  for (const std::string& name : list_directory(*tmp)) {
    const auto info = entry_info(tmp->get(), name);
    if (!info || info->modified >= cutoff) continue;  // gone: its writer finished meanwhile
    // A directory here is the claim place of a poller that died while making
    // it, and empty.
    if (info->is_directory) {
      remove_empty_directory(tmp->get(), name);
    } else {
      remove_file(tmp->get(), name);
    }
  }
}

}  // namespace kiv
