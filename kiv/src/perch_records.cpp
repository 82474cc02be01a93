#include "perch_records.h"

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
    const auto text = read_small_file(store.perch(id).info, kMaxRecordBytes);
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
    const PerchPaths perch = store.perch(id);
    if (auto info = read_perch_info(store, id)) {
      records.push_back({std::move(id), std::move(*info)});
    } else if (!path_exists(perch.info)) {
      warn("skipping perch '" + id + "': it has no info.json");
    }
  }
  return records;
}

void write_perch_info(const Store& store, const PerchInfo& info, NameGenerator& names) {
  const PerchPaths perch = store.perch(info.kiv_id);
  make_private_dir(perch.tmp);
  TempFile file(perch.tmp / names.next("info"));
  // No fsync: a record lost in a crash is rewritten by the next setup or
  // reboot, and the rename alone keeps readers from seeing half of one.
  if (const int error = write_parts(file.fd(), {to_json(info)}); error != 0) {
    fail_with_errno("cannot write " + file.path().string(), error);
  }
  if (const int error = file.commit_as(perch.info, TempFile::OnExisting::replace); error != 0) {
    fail_with_errno("cannot replace " + perch.info.string(), error);
  }
}

}  // namespace kiv
