#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "unique_name.h"

namespace kiv {

// The agent host keeps $HOME/.claude/LIVE_AGENT_IDS.json,
// {"ids":[...],"last_used":"..."}, the ids of agents that are live. The live
// commands keep it current. Without a $HOME/.claude directory, or with a file
// that is not such a record, it is left alone.
enum class LiveChange {
  join,   // add the id and make it last_used
  touch,  // make the id last_used
  leave,  // drop the id
};

void update_live_registry(const std::optional<std::filesystem::path>& home, std::string_view id,
                          LiveChange change, NameGenerator& names);

}  // namespace kiv
