#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Where one perch keeps its state. Only `inbox` is watched by a poller; the
// other directories exist so that what lives in them wakes nobody.
struct PerchPaths {
  explicit PerchPaths(const std::filesystem::path& perch_dir);

  std::filesystem::path dir;
  std::filesystem::path ready;     // zero-byte marker: the perch is complete
  std::filesystem::path info;      // info.json, the perch record
  std::filesystem::path inbox;     // messages that wake a poller
  std::filesystem::path deferred;  // messages that wait for the next wake
  std::filesystem::path tmp;       // files being written, invisible to readers
  std::filesystem::path last;      // the last message handed out per sender
  std::filesystem::path rejected;  // unreadable message files, kept for a look
};

// The store: <root>/kivery/<id>/ per perch. Entries of kivery/ that start
// with '.' are never perches (ids cannot start with '.'); stop uses them to
// take a perch out of sight before removing it.
class Store {
 public:
  explicit Store(std::filesystem::path root);

  // $VSK_HOME, else $HOME/.vsk; a Failure when neither is set.
  static Store from_environment();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& kivery() const noexcept { return kivery_; }
  PerchPaths perch(std::string_view id) const;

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
