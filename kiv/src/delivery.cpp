#include "delivery.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "failure.h"
#include "message.h"
#include "perch_dir.h"
#include "posix_io.h"
#include "report.h"
#include "timestamp.h"

namespace kiv {

void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message,
                   Placement placement, NameGenerator& names) {
  const std::string receiver_id(receiver);
  const auto perch = PerchDir::open(store, receiver);
  if (!perch || !perch->is_ready()) fail_no_perch(receiver_id);
  // Perches written by other tools may lack tmp/; it is made on first use.
  const UniqueFd tmp = perch->make_subdir(perch_entry::kTmp);
  // Only deferred/ is made on first use; a perch without an inbox is being removed.
  auto target_dir = placement == Placement::wake ? perch->subdir(perch_entry::kInbox)
                                                 : std::optional(perch->make_subdir(perch_entry::kDeferred));
  if (!target_dir) fail_no_perch(receiver_id);

  const std::string header = encode_header(
      {std::string(message.from), std::string(message.kind), utc_rfc3339(std::chrono::system_clock::now()),
       message.body.size()});
  std::string name = names.next(message.from);
  TempFile file(tmp.get(), name);
  if (const int error = write_parts(file.fd(), {header, message.body}); error != 0) {
    fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
  }
  file.sync_and_close();
  for (;;) {
    const int error = file.commit_as(target_dir->get(), name, TempFile::OnExisting::refuse);
    if (error == 0) break;
    if (error == ENOENT) fail_no_perch(receiver_id);  // stopped while we wrote
    if (error != EEXIST) fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
    name = names.next(message.from);
  }
  // The message is in place and may already have been handed out, so a failed
  // flush of the directory must not be reported as a failed delivery.
  try {
    sync_directory(*target_dir, (perch->path() / (placement == Placement::wake ? perch_entry::kInbox
                                                                              : perch_entry::kDeferred)).string());
  } catch (const Failure& problem) {
    warn(problem.what());
  }
}

}  // namespace kiv
