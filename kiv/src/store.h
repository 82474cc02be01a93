#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

  // A perch exists once its ready marker does.
  bool has_perch(std::string_view id) const;

  // Ids of existing perches, sorted. Stray entries with names outside the id
  // safe set are passed over.
  std::vector<std::string> perch_ids() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path kivery_;
};

}  // namespace kiv
