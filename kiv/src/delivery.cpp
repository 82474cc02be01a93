#include "delivery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "diagnostics.h"
#include "file_io.h"
#include "formats.h"
#include "pause_point.h"

namespace kiv {
namespace {

// A commit that found no entry to rename: our temporary file was swept as
// stale (its writer stalled for over an hour, a stopped job or a suspended
// machine, say) while the perch stayed, or the perch went.
[[noreturn]] void fail_not_stored(const PerchDir& perch, const UniqueFd& tmp, const std::string& temporary) {
  if (perch.in_place() && !entry_exists(tmp.get(), temporary)) {
    throw Failure("the message was cleared as stale before it could be stored; send it again");
  }
  fail_no_perch(perch.id());
}

// The perch was stopped (and maybe set up anew) before the commit, so the
// message went into the old perch, which nobody will read again, and which
// no poller can have handed it out from (a poller looks whether its perch is
// in place after it saw a message and before it takes it): it is taken back
// out, and the sender told NO_PERCH, so that it is sent again once there is
// a perch.
[[noreturn]] void take_back(const PerchDir& perch, int target_dir, const std::string& name) {
  remove_file(target_dir, name);  // or stop deleted it already
  fail_no_perch(perch.id());
}

void store_in(const PerchDir& perch, const OutgoingMessage& message, Placement placement, NameGenerator& names) {
  const std::string& receiver_id = perch.id();
  // Perches written by other tools may lack tmp/; it is made on first use.
  const UniqueFd tmp = perch.make_subdir(perch_entry::kTmp);
  // Only deferred/ is made on first use; a perch without an inbox is being removed.
  auto target_dir = placement == Placement::wake ? perch.subdir(perch_entry::kInbox)
                                                 : std::optional(perch.make_subdir(perch_entry::kDeferred));
  if (!target_dir) fail_no_perch(receiver_id);

  const std::string header = encode_header({std::string(message.from), std::string(message.kind),
                                            utc_rfc3339(std::chrono::system_clock::now()), message.body.size()});
  std::string name = names.next(message.from);
  pause_point("message-dirs-opened");
  TempFile file(tmp.get(), name);
  if (const int error = write_parts(file.fd(), {header, message.body}); error != 0) {
    fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
  }
  file.sync_and_close();
  pause_point("message-written");
  {
    // Held from before the commit to after the look: a stop sets the perch
    // aside either before the commit (the look sees it) or after the look.
    const ReadersWriterLock committing(perch.fd(), ReadersWriterLock::Mode::shared, "perch '" + receiver_id + "'");
    for (;;) {
      const int error = file.commit_as(target_dir->get(), name, TempFile::OnExisting::refuse);
      if (error == 0) break;
      if (error == ENOENT) fail_not_stored(perch, tmp, file.name());
      if (error != EEXIST) fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
      name = names.next(message.from);
    }
    pause_point("message-committed");
    if (perch.seen_replaced()) take_back(perch, target_dir->get(), name);
  }
  // The message is in place and may already have been handed out, so a failed
  // flush of the directory must not be reported as a failed delivery.
  try {
    sync_directory(*target_dir, utf8_of(perch.path() /
                                        (placement == Placement::wake ? perch_entry::kInbox : perch_entry::kDeferred)));
  } catch (const Failure& problem) {
    warn(problem.what());
  }
}

}  // namespace

void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message, Placement placement,
                   NameGenerator& names) {
  const std::string receiver_id(receiver);
  const auto perch = PerchDir::open(store, receiver);
  if (!perch || !perch->is_ready()) fail_no_perch(receiver_id);
  try {
    store_in(*perch, message, placement, names);
  } catch (const Failure&) {
    // A stop removing the perch (its tmp/, its inbox) under the message
    // makes whatever fails next fail; what the sender needs to know is that
    // there is no perch.
    if (perch->seen_replaced()) fail_no_perch(receiver_id);
    throw;
  }
}

std::string read_body_from_stdin() {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  for (;;) {
    const std::size_t filled = body.size();
    // One byte past the cap is enough to know the body is too large.
    const std::size_t room = std::min(kChunk, kMaxBodyBytes + 1 - filled);
    body.resize(filled + room);
    const ReadResult got = read_some(kStandardInput, body.data() + filled, room);
    if (got.error != 0) fail_with_errno("cannot read the message body from standard input", got.error);
    body.resize(filled + got.bytes);
    if (got.bytes == 0) return body;
    if (body.size() > kMaxBodyBytes) {
      throw Failure("TOO_LARGE: the message body exceeds the cap of " + std::to_string(kMaxBodyBytes) +
                    " bytes (16 MiB); nothing was sent");
    }
  }
}

}  // namespace kiv
