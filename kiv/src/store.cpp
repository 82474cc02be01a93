#include "store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "diagnostics.h"
#include "file_io.h"
#include "os_process.h"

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
  if (const auto now = identity_of_entry(kivery_.get(), id_)) return *now != identity_;
  return !entry_exists(kivery_.get(), id_);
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

std::optional<PerchInfo> read_perch_info(const Store& store, std::string_view id) {
  try {
    const auto text = read_small_file(kByPath, utf8_of(store.perch_dir(id) / perch_entry::kInfo), kMaxRecordBytes);
    if (!text) return std::nullopt;
    return parse_perch_info(*text, id);
  } catch (const std::exception& problem) {
    warn("skipping perch '" + std::string(id) + "': its info.json is unusable (" + problem.what() + ")");
    return std::nullopt;
  }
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

bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names) {
  const std::filesystem::path doomed = store.kivery() / ("." + names.next(kRemovalTag));
  if (const int error = rename_entry(kByPath, utf8_of(store.kivery() / entry), kByPath, utf8_of(doomed)); error != 0) {
    if (error == ENOENT) return false;
    fail_with_errno("cannot remove perch '" + std::string(entry) + "'", error);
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
