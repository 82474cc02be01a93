#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch_dir.h"
#include "perch_info.h"
#include "store.h"
#include "unique_name.h"

namespace kiv {

// Reading and writing perch records. A record that cannot be trusted is
// skipped with a warning on standard error: one bad perch must not stop
// commands that concern the others.

struct PerchRecord {
  std::string id;
  PerchInfo info;
};

// The record of perch `id`; nullopt, with a warning, when it is unreadable,
// and nullopt without one when the perch has no record.
std::optional<PerchInfo> read_perch_info(const Store& store, std::string_view id);

// Every existing perch whose record can be trusted, sorted by id.
std::vector<PerchRecord> read_perch_records(const Store& store);

// Replaces the record atomically: readers see the old record or the new one.
void write_perch_info(const PerchDir& perch, const PerchInfo& info, NameGenerator& names);

}  // namespace kiv
