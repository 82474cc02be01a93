#include "perch_records.h"

#include <fcntl.h>

#include "failure.h"
#include "posix_io.h"
#include "report.h"

namespace kiv {
namespace {

// Far above any record this tool writes; a bigger file is not a record.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::optional<PerchInfo> read_perch_info(const Store& store, std::string_view id) {
  try {
    const auto text = read_small_file(AT_FDCWD, store.perch_dir(id) / perch_entry::kInfo, kMaxRecordBytes);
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
    fail_with_errno("cannot replace " + (perch.path() / perch_entry::kInfo).string(), error);
  }
}

}  // namespace kiv
