#pragma once

// Who runs a command: the caller's context (store, session, home), the
// caller's own perch, and the caller's presence among the agent host's live
// agents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats.h"
#include "names.h"
#include "store.h"

namespace kiv {

// What every command works with: the store, the caller's session and home,
// and the one name generator of this process.
struct Context {
  Store store;
  std::string session_id;                     // KIV_SESSION_ID, empty if unset
  std::optional<std::filesystem::path> home;  // HOME, if set
  NameGenerator names;

  static Context from_environment();
};

// Works out the caller's own perch: the id given on the command line, else
// the perch whose session_id equals KIV_SESSION_ID (a normal perch before a
// worker, the most recently started if several). When neither names one it
// throws a Failure that says "Could not determine your perch" and shows
// `how_to_name_it`, the command line that names the perch explicitly.
std::string resolve_own_id(const Store& store, const std::optional<std::string>& given_id, std::string_view session_id,
                           std::string_view how_to_name_it);

// Keeps the agent host's registry of live agents (formats.h) current, with
// the ids of the perches in `store` only. Without a $HOME/.claude directory,
// or with a file that is not such a registry, it is left alone.
void update_live_registry(const std::optional<std::filesystem::path>& home, const Store& store, std::string_view id,
                          LiveChange change, NameGenerator& names);

}  // namespace kiv
