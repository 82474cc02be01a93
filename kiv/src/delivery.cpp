#include "delivery.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "failure.h"
#include "message.h"
#include "posix_io.h"
#include "report.h"
#include "timestamp.h"

namespace kiv {

void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message,
                   Placement placement, NameGenerator& names) {
  const std::string receiver_id(receiver);
  if (!store.has_perch(receiver)) fail_no_perch(receiver_id);
  const PerchPaths perch = store.perch(receiver);
  const std::filesystem::path& target_dir = placement == Placement::wake ? perch.inbox : perch.deferred;
  // Perches written by other tools may lack these; they are made on first use.
  make_private_dir(perch.tmp);
  if (placement == Placement::deferred) make_private_dir(perch.deferred);

  const std::string header = encode_header(
      {std::string(message.from), std::string(message.kind), utc_rfc3339(std::chrono::system_clock::now()),
       message.body.size()});
  std::string name = names.next(message.from);
  TempFile file(perch.tmp / name);
  if (const int error = write_parts(file.fd(), {header, message.body}); error != 0) {
    fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
  }
  file.sync_and_close();
  for (;;) {
    const int error = file.commit_as(target_dir / name, TempFile::OnExisting::refuse);
    if (error == 0) break;
    if (error == ENOENT) fail_no_perch(receiver_id);  // stopped while we wrote
    if (error != EEXIST) fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
    name = names.next(message.from);
  }
  // The message is in place and may already have been handed out, so a failed
  // flush of the directory must not be reported as a failed delivery.
  try {
    sync_directory(target_dir);
  } catch (const Failure& problem) {
    warn(problem.what());
  }
}

}  // namespace kiv
