#include "mailbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics.h"
#include "file_io.h"
#include "formats.h"
#include "pause_point.h"

namespace kiv {
namespace {

// Names starting with '.' belong to other tools' temporary files.
void add_messages(const PerchDir& perch, const char* dir, bool deferred, std::vector<WaitingMessage>& out) {
  const auto fd = perch.subdir(dir);
  if (!fd) return;
  for (std::string& name : list_directory(*fd)) {
    if (!name.starts_with('.')) out.push_back({std::move(name), deferred});
  }
}

// A header never comes near this; anything longer is not one of our files.
constexpr std::size_t kMaxFileBytes = kMaxBodyBytes + 4096;

// A claimed message is held as <origin>.<its name>, so that it can go back
// where it came from.
constexpr std::string_view kFromInbox = "inbox.";
constexpr std::string_view kFromDeferred = "deferred.";

std::string held_name(const WaitingMessage& message) {
  return std::string(message.deferred ? kFromDeferred : kFromInbox) + message.name;
}

// The message a held name stands for; nullopt for a name that is none.
std::optional<WaitingMessage> message_held_as(std::string_view held) {
  for (const bool deferred : {false, true}) {
    const std::string_view origin = deferred ? kFromDeferred : kFromInbox;
    if (held.starts_with(origin)) return WaitingMessage{std::string(held.substr(origin.size())), deferred};
  }
  return std::nullopt;
}

// Reads the whole of a regular file into `buffer`; false when it is another
// kind of file or too large to be ours.
bool read_whole(int fd, const std::string& name, std::string& buffer) {
  const auto size = regular_file_size(fd);
  if (!size || *size > kMaxFileBytes) return false;
  buffer.resize(static_cast<std::size_t>(*size));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ReadResult got = read_some(fd, buffer.data() + filled, buffer.size() - filled);
    if (got.error != 0) fail_with_errno("cannot read " + name, got.error);
    if (got.bytes == 0) break;
    filled += got.bytes;
  }
  buffer.resize(filled);
  return true;
}

// One poller's claim as found in claimed/: its claim place, or a message it
// claimed without one.
struct FoundClaim {
  std::string entry;  // its name in claimed/
  UniqueFd handle;    // the place, or the message file
  bool placeless = false;

  // The directory that holds its messages.
  int holder(const UniqueFd& claimed) const { return placeless ? claimed.get() : handle.get(); }
  // Its lock is free only when its poller is gone.
  bool poller_lives() const { return !DirectoryLock::try_lock(handle).has_value(); }
  // Its messages, by their held names.
  std::vector<std::string> held() const {
    if (placeless) return {entry};
    std::vector<std::string> names = list_directory(handle);
    std::erase_if(names, [](const std::string& name) { return !message_held_as(name); });
    return names;
  }
};

// Whether `name` in `dir` and `other` in `other_dir` are names of one file.
bool is_second_name(int dir, const std::string& name, int other_dir, const std::string& other) {
  const auto identity = identity_of_entry(dir, name);
  return identity && identity == identity_of_entry(other_dir, other);
}

// The claims in claimed/ other than the place named `own`.
std::vector<FoundClaim> find_claims(const UniqueFd& claimed, std::string_view own) {
  std::vector<FoundClaim> claims;
  for (std::string& entry : list_directory(claimed)) {
    if (entry == own || entry.starts_with('.')) continue;
    if (message_held_as(entry)) {
      OpenResult opened = open_for_reading(claimed.get(), entry);
      if (opened.fd) claims.push_back({std::move(entry), std::move(opened.fd), true});
      continue;  // gone meanwhile, or not a file we could have claimed
    }
    std::optional<UniqueFd> place;
    try {
      place = open_directory(claimed.get(), entry);
    } catch (const Failure&) {
      continue;  // not a claim place at all: nothing to restore
    }
    if (place) claims.push_back({std::move(entry), std::move(*place), false});  // else gone meanwhile
  }
  return claims;
}

}  // namespace

std::optional<std::vector<WaitingMessage>> Mailbox::listed(bool deferred_without_ordinary) const {
  if (!entry_exists(perch_.fd(), perch_entry::kInbox)) return std::nullopt;
  std::vector<WaitingMessage> messages;
  add_messages(perch_, perch_entry::kInbox, false, messages);
  if (messages.empty() && !deferred_without_ordinary) return messages;
  add_messages(perch_, perch_entry::kDeferred, true, messages);
  std::sort(messages.begin(), messages.end(),
            [](const WaitingMessage& a, const WaitingMessage& b) { return a.name < b.name; });
  return messages;
}

std::optional<std::vector<WaitingMessage>> Mailbox::claimable() const { return listed(true); }

std::optional<std::vector<WaitingMessage>> Mailbox::to_hand_out() const { return listed(false); }

std::optional<std::vector<WaitingMessage>> Mailbox::waiting() const {
  auto messages = claimable();
  const auto claimed = perch_.subdir(perch_entry::kClaimed);
  if (!messages || !claimed) return messages;
  for (const FoundClaim& claim : find_claims(*claimed, {})) {
    // A poller that lives is handing the message out.
    if (claim.poller_lives()) continue;
    for (const std::string& held : claim.held()) messages->push_back(*message_held_as(held));
  }
  std::sort(messages->begin(), messages->end(),
            [](const WaitingMessage& a, const WaitingMessage& b) { return a.name < b.name; });
  return messages;
}

bool Mailbox::has_message_from(std::string_view sender) const {
  const auto last_from_sender = [this, sender] {
    const auto last = perch_.subdir(perch_entry::kLast);
    return last && entry_exists(last->get(), std::string(sender));
  };
  const auto from_sender = [sender](const std::string& name) { return tag_of_name(name) == sender; };
  if (last_from_sender()) return true;
  // A message moves on from inbox/ or deferred/ to a claim and then to
  // last/: looked at in that order, it is seen wherever it is meanwhile.
  const auto messages = claimable();
  if (messages && std::any_of(messages->begin(), messages->end(),
                              [&](const WaitingMessage& message) { return from_sender(message.name); })) {
    return true;
  }
  if (const auto claimed = perch_.subdir(perch_entry::kClaimed)) {
    for (const FoundClaim& claim : find_claims(*claimed, {})) {
      for (const std::string& held : claim.held()) {
        if (from_sender(message_held_as(held)->name)) return true;
      }
    }
  }
  return last_from_sender();
}

std::size_t count_ordinary(const std::vector<WaitingMessage>& messages) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [](const WaitingMessage& m) { return !m.deferred; }));
}

struct MessageHandout::Read {
  UniqueFd file;
  std::string sender;
  std::string_view body;  // points into the caller's buffer
};

MessageHandout::MessageHandout(const PerchDir& perch, NameGenerator& names)
    : perch_(perch),
      inbox_(perch.make_subdir(perch_entry::kInbox)),
      running_(inbox_.get(), ReadersWriterLock::Mode::shared, "the inbox of perch '" + perch.id() + "'"),
      last_(perch.make_subdir(perch_entry::kLast)),
      claimed_(perch.make_subdir(perch_entry::kClaimed)),
      claim_name_(names.next("poller")) {
  try {
    make_claim_place(perch);
  } catch (const NoRoomLeft&) {
    // Messages still go out, claimed without a place (hand_out).
  }
}

void MessageHandout::make_claim_place(const PerchDir& perch) {
  // The place is made and locked in tmp/ and only then moved into claimed/,
  // so that no other poller ever sees it unlocked and takes it for abandoned.
  const UniqueFd tmp = perch.make_subdir(perch_entry::kTmp);
  make_private_dir(tmp.get(), claim_name_);
  auto claim = open_directory(tmp.get(), claim_name_);
  if (!claim) fail_with_errno("perch '" + perch.id() + "': cannot open " + claim_name_, ENOENT);
  claim_ = std::move(*claim);
  claim_lock_.emplace(claim_, claim_name_);
  if (const int error = rename_entry(tmp.get(), claim_name_, claimed_.get(), claim_name_); error != 0) {
    fail_with_errno("perch '" + perch.id() + "': cannot set up " + claim_name_, error);
  }
  // Held from where it now is: on Windows, work in an open directory goes by
  // its path, and Wine does not learn the new path of a directory that was
  // moved by name.
  claim = open_directory(claimed_.get(), claim_name_);
  if (!claim) fail_with_errno("perch '" + perch.id() + "': cannot open " + claim_name_, ENOENT);
  claim_ = std::move(*claim);
}

MessageHandout::~MessageHandout() {
  // Fails, harmlessly, when something stayed behind: the next poller puts it
  // back and removes the place.
  if (claim_) remove_empty_directory(claimed_.get(), claim_name_);
}

int MessageHandout::origin(bool deferred) {
  if (!deferred) return inbox_.get();
  if (!deferred_) deferred_ = perch_.make_subdir(perch_entry::kDeferred);
  return deferred_->get();
}

std::optional<MessageHandout::Read> MessageHandout::read_message(const WaitingMessage& message, std::string& buffer) {
  const int dir = origin(message.deferred);
  // A FIFO planted in the inbox is set aside instead of waited on for ever.
  OpenResult opened = open_for_reading(dir, message.name);
  if (!opened.fd) {
    if (opened.error == ENOENT) return std::nullopt;  // another poller took it
    reject(dir, message.name, std::strerror(opened.error));
    return std::nullopt;
  }
  if (!read_whole(opened.fd.get(), message.name, buffer)) {
    reject(dir, message.name, "not a message file");
    return std::nullopt;
  }
  try {
    const DecodedMessage decoded = decode_message(buffer);
    if (decoded.header.from != tag_of_name(message.name)) throw CorruptRecord("its name names another sender");
    return Read{std::move(opened.fd), decoded.header.from, decoded.body};
  } catch (const CorruptRecord& problem) {
    reject(dir, message.name, problem.what());
    return std::nullopt;
  }
}

MessageHandout::Fate MessageHandout::hand_out(const WaitingMessage& message, int out_fd, std::string& buffer,
                                              const std::function<bool()>& give_up) {
  // Read before claiming: a file that turns out to be unreadable can then be
  // set aside without ever having been claimed.
  auto read = read_message(message, buffer);
  if (!read) return Fate::passed_over;
  const int dir = origin(message.deferred);
  const std::string held = held_name(message);
  // Without a place, the message file carries the lock that says its poller
  // lives. It is taken before the claim, so that no other poller ever finds
  // the claim unlocked and takes it for abandoned.
  std::optional<DirectoryLock> claim_without_place;
  if (!claim_) {
    claim_without_place = DirectoryLock::try_lock(read->file);
    if (!claim_without_place) return Fate::passed_over;  // another poller is claiming it
  }
  read->file.reset();
  const int holder = claim_ ? claim_.get() : claimed_.get();
  // The rename is the claim: of all pollers that read this file, exactly one
  // renames it; the others find it gone.
  if (const int error = rename_entry(dir, message.name, holder, held); error != 0) {
    if (error == ENOENT && !entry_exists(dir, message.name)) return Fate::passed_over;
    fail_with_errno("perch '" + perch_.id() + "': cannot take message " + message.name, error);
  }
  pause_point("message-claimed");
  if (const int error = write_frame(out_fd, read->sender, read->body, give_up); error != 0) {
    const bool put_back = rename_no_replace(holder, held, dir, message.name) == 0;
    // Given up or not put back, it goes out with a later poll all the same:
    // what stays claimed, the next poller puts back once this one is gone.
    if (error == ECANCELED) return Fate::given_up;
    const auto claimed = perch_.path() / perch_entry::kClaimed;
    throw Failure("cannot write message " + message.name + " to standard output (" + std::strerror(error) + "); " +
                  (put_back ? "it was put back" : "it stays in " + utf8_of(claim_ ? claimed / claim_name_ : claimed)) +
                  " and goes out with the next poll");
  }
  pause_point("frame-written");
  file_as_last(holder, held, read->sender);
  return Fate::handed_out;
}

void MessageHandout::file_as_last(int held_dir, const std::string& held, const std::string& sender) {
  for (int attempt = 0;; ++attempt) {
    const int error = rename_entry(held_dir, held, last_.get(), sender);
    if (error == 0) return;
    if (error == ENOENT && !entry_exists(held_dir, held)) return;  // the perch is being removed
    if (error == ENOENT && attempt == 0) {
      // last/ was removed under us; the message was handed out, so it still
      // becomes the last one from its sender.
      last_ = perch_.make_subdir(perch_entry::kLast);
      continue;
    }
    // Handed out but not filed: the next poller hands it out again.
    fail_with_errno("perch '" + perch_.id() + "': cannot file the message handed out as last/" + sender, error);
  }
}

MessageHandout::Sweep MessageHandout::restore_abandoned() {
  Sweep sweep;
  for (const FoundClaim& claim : find_claims(claimed_, claim_name_)) {
    const auto lock = DirectoryLock::try_lock(claim.handle);
    if (!lock) {
      ++sweep.live_claimers;
      continue;
    }
    for (const std::string& held : claim.held()) {
      const WaitingMessage message = *message_held_as(held);
      const int holder = claim.holder(claimed_);
      const int error = rename_no_replace(holder, held, origin(message.deferred), message.name);
      if (error == 0) {
        ++sweep.restored;
      } else if (error == EEXIST && is_second_name(holder, held, origin(message.deferred), message.name)) {
        // A put-back cut short between its two steps (a link, then an
        // unlink, where a rename cannot refuse to replace) left the message
        // under both names; it waits where it came from, and the claim on
        // it goes, or it would go out twice.
        remove_file(holder, held);
        ++sweep.restored;
      }
    }
    if (!claim.placeless) remove_empty_directory(claimed_.get(), claim.entry);
  }
  return sweep;
}

void MessageHandout::reject(int dir_fd, const std::string& name, const std::string& why) {
  const UniqueFd rejected = perch_.make_subdir(perch_entry::kRejected);
  // Losing this rename means another poller is setting the same file aside.
  if (rename_entry(dir_fd, name, rejected.get(), name) == 0) {
    warn("set aside unreadable message file " + name + " in " + utf8_of(perch_.path() / perch_entry::kRejected) + " (" +
         why + ")");
  }
}

std::optional<PollersHeldOff> PollersHeldOff::hold(const PerchDir& perch) {
  std::optional<ReadersWriterLock> inbox_lock;
  if (const auto inbox = perch.subdir(perch_entry::kInbox)) {
    inbox_lock = ReadersWriterLock::try_lock(inbox->get(), ReadersWriterLock::Mode::exclusive);
    if (!inbox_lock) return std::nullopt;
  }
  if (const auto claimed = perch.subdir(perch_entry::kClaimed)) {
    const auto claims = find_claims(*claimed, {});
    if (std::any_of(claims.begin(), claims.end(), [](const FoundClaim& claim) { return claim.poller_lives(); })) {
      return std::nullopt;
    }
  }
  return PollersHeldOff(std::move(inbox_lock));
}

}  // namespace kiv
