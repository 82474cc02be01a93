#pragma once

#include <chrono>
#include <string_view>

#include "perch_dir.h"
#include "perch_info.h"
#include "store.h"
#include "unique_name.h"

namespace kiv {

// Temporary files older than this belong to a writer that died mid-write.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// Creates the perch of info.kiv_id, or refreshes its record if it exists
// (its messages stay). The ready marker comes last, so a perch is never seen
// half made.
void create_perch(const Store& store, const PerchInfo& info, NameGenerator& names);

// Takes kivery/<entry> out of sight with one rename, so that no command sees
// it half removed, then deletes it; a running poller of that perch notices
// its inbox vanish and ends. false when there was nothing to remove.
bool remove_perch(const Store& store, std::string_view entry, NameGenerator& names);

// Deletes what interrupted removals left under kivery/; returns how many.
int remove_abandoned_removals(const Store& store);

// Deletes temporary files of writers that died mid-write.
void remove_stale_temporaries(const PerchDir& perch);

}  // namespace kiv
