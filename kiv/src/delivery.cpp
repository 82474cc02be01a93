#include "delivery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "diagnostics.h"
#include "file_io.h"
#include "formats.h"
#include "mailbox.h"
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

// The perch was stopped (and maybe set up anew) around the commit, so the
// message went with the old perch, which nobody will read again: it is taken
// back out and the sender told NO_PERCH, so that it is sent again once there
// is a perch. A message a poller of the old perch has already taken is on
// its way to its reader, and counts as delivered. `stored` is the message
// file's identity, which no rename changes.
void take_back(const PerchDir& perch, int target_dir, const std::string& name, std::string_view sender,
               const FileIdentity& stored) {
  if (remove_file(target_dir, name) || !taken_by_poller(perch, sender, stored)) fail_no_perch(perch.id());
}

}  // namespace

void store_message(const Store& store, std::string_view receiver, const OutgoingMessage& message, Placement placement,
                   NameGenerator& names) {
  const std::string receiver_id(receiver);
  const auto perch = PerchDir::open(store, receiver);
  if (!perch || !perch->is_ready()) fail_no_perch(receiver_id);
  // Perches written by other tools may lack tmp/; it is made on first use.
  const UniqueFd tmp = perch->make_subdir(perch_entry::kTmp);
  // Only deferred/ is made on first use; a perch without an inbox is being removed.
  auto target_dir = placement == Placement::wake ? perch->subdir(perch_entry::kInbox)
                                                 : std::optional(perch->make_subdir(perch_entry::kDeferred));
  if (!target_dir) fail_no_perch(receiver_id);

  const std::string header = encode_header({std::string(message.from), std::string(message.kind),
                                            utc_rfc3339(std::chrono::system_clock::now()), message.body.size()});
  std::string name = names.next(message.from);
  TempFile file(tmp.get(), name);
  if (const int error = write_parts(file.fd(), {header, message.body}); error != 0) {
    fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
  }
  const FileIdentity stored = identity_of(file.fd());
  file.sync_and_close();
  pause_point("message-written");
  for (;;) {
    const int error = file.commit_as(target_dir->get(), name, TempFile::OnExisting::refuse);
    if (error == 0) break;
    if (error == ENOENT) fail_not_stored(*perch, tmp, file.name());
    if (error != EEXIST) fail_with_errno("cannot store the message for '" + receiver_id + "'", error);
    name = names.next(message.from);
  }
  pause_point("message-committed");
  if (perch->seen_replaced()) take_back(*perch, target_dir->get(), name, message.from, stored);
  // The message is in place and may already have been handed out, so a failed
  // flush of the directory must not be reported as a failed delivery.
  try {
    sync_directory(*target_dir, utf8_of(perch->path() /
                                        (placement == Placement::wake ? perch_entry::kInbox : perch_entry::kDeferred)));
  } catch (const Failure& problem) {
    warn(problem.what());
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
