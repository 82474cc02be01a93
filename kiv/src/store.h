#pragma once

// The store and the perches in it: where the store is, what a perch holds,
// a perch held open by its directory, the perch record on disk, and how
// perches are made and removed so that no reader ever sees one half made or
// half gone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "formats.h"
#include "names.h"
#include "unique_fd.h"

namespace kiv {

// What one perch holds, by name. Only the inbox is watched by a poller; the
// other directories exist so that what lives in them wakes nobody.
namespace perch_entry {
inline constexpr const char kReady[] = "ready";        // zero-byte marker: the perch is complete
inline constexpr const char kInfo[] = "info.json";     // the perch record
inline constexpr const char kInbox[] = "inbox";        // messages that wake a poller
inline constexpr const char kDeferred[] = "deferred";  // messages that wait for the next wake
inline constexpr const char kTmp[] = "tmp";            // files being written, invisible to readers
inline constexpr const char kLast[] = "last";          // the last message handed out per sender
inline constexpr const char kClaimed[] = "claimed";    // messages being handed out, per poller
inline constexpr const char kRejected[] = "rejected";  // unreadable message files, kept for a look
}  // namespace perch_entry

// The store: <root>/kivery/<id>/ per perch. Entries of kivery/ that start
// with '.' are never perches (ids cannot start with '.'); stop uses them to
// take a perch out of sight before removing it.
class Store {
 public:
  explicit Store(std::filesystem::path root);

  // $VSK_HOME, else $HOME/.vsk; a Failure when neither is set or the one
  // used is not an absolute path (a relative one would mean a different
  // store in every working directory).
  static Store from_environment();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& kivery() const noexcept { return kivery_; }
  std::filesystem::path perch_dir(std::string_view id) const { return kivery_ / id; }

  // A perch exists once its ready marker does. Throws a Failure when the
  // perch found is that of an id differing only in case (see
  // refuse_perch_of_other_case).
  bool has_perch(std::string_view id) const;

  // Ids of existing perches, sorted. Stray entries with names outside the id
  // safe set are passed over.
  std::vector<std::string> perch_ids() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path kivery_;
};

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
  // kivery/<id> is seen to be gone or another directory, from one look.
  // Unlike !in_place(), false when the entry cannot be looked at just then:
  // a sender takes a message back only from a perch known to be replaced,
  // never from one that may still be in place.
  bool seen_replaced() const;

  // The directory `name` inside the perch; nullopt when it does not exist,
  // a Failure when it is something else.
  std::optional<UniqueFd> subdir(const std::string& name) const;
  // The same, made (0700) when missing; NoRoomLeft when there is no room
  // for it.
  UniqueFd make_subdir(const std::string& name) const;

 private:
  PerchDir(std::string id, std::filesystem::path path, UniqueFd kivery, UniqueFd dir);

  std::string id_;
  std::filesystem::path path_;  // for messages only
  UniqueFd kivery_;
  UniqueFd dir_;
  FileIdentity identity_;
};

// Throws a Failure when kivery/<id> holds the perch of another id that
// differs from `id` only in case, as it does on a file system that does not
// tell upper from lower case once that other id has a perch: ids that differ
// only in case are two agents, and neither may use the other's perch.
// PerchDir::open refuses such a perch by itself; this is for what works by
// the perch's path.
void refuse_perch_of_other_case(const Store& store, std::string_view id);

// Whether `path` names, without following a final symbolic link, the very
// directory open as `fd`: what is set up by path (a watch) may meanwhile have
// come to name another perch.
bool names_same_directory(const std::filesystem::path& path, int fd);

// ---- Perch records ---------------------------------------------------------
// A record that cannot be trusted is skipped with a warning on standard error:
// one bad perch must not stop commands that concern the others.

struct PerchRecord {
  std::string id;
  PerchInfo info;
};

// The record of perch `id`; nullopt, with a warning, when it is unreadable,
// and nullopt without one when the perch has no record.
std::optional<PerchInfo> read_perch_info(const Store& store, std::string_view id);

// The record of perch `id`, read through its directory `perch_fd` wherever
// it now is; nullopt as above.
std::optional<PerchInfo> read_perch_info(int perch_fd, std::string_view id);

// Every existing perch whose record can be trusted, sorted by id.
std::vector<PerchRecord> read_perch_records(const Store& store);

// Replaces the record atomically: readers see the old record or the new one.
void write_perch_info(const PerchDir& perch, const PerchInfo& info, NameGenerator& names);

// ---- Making and removing perches -------------------------------------------

// Temporary files older than this belong to a writer that died mid-write.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// Creates the perch of info.kiv_id, or refreshes its record if it exists
// (its messages stay). The ready marker comes last, so a perch is never seen
// half made.
void create_perch(const Store& store, const PerchInfo& info, NameGenerator& names);

// Takes kivery/<entry> out of sight with one rename, so that no command sees
// it half removed, then deletes it; a running poller of that perch notices
// its inbox vanish and ends. false when there was nothing to remove.
//
// The rename is made holding the perch's lock exclusively (a sender holds it
// shared from before it commits a message to after it looked whether its
// perch is still in place): a message committed before it is never taken
// back, and one committed after it finds the perch replaced.
bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names);

// Removes `perch` as remove_perch does, if it is still in place, and if
// `unused`, asked with the perch's directory once it is out of sight and
// while no sender commits into it, still says so; otherwise it is put back
// where it was, replacing nothing.
enum class Removal {
  removed,
  kept,  // `unused` said no, or it was not the perch set aside
  gone,  // kivery/<id> is gone or another perch
};
Removal remove_perch_if(const Store& store, const PerchDir& perch, NameGenerator& names,
                        const std::function<bool(int perch_fd)>& unused);

// Deletes what interrupted removals left under kivery/; returns how many.
// A perch that remove_perch_if has set aside and still holds is none of
// them.
int remove_abandoned_removals(const Store& store);

// Deletes temporary files of writers that died mid-write.
void remove_stale_temporaries(const PerchDir& perch);

}  // namespace kiv
