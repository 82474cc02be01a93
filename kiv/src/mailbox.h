#pragma once

// The mailbox of one perch: what waits in it, as readers that take nothing see
// it, and how a poller takes messages out of it and hands them to its reader
// without ever losing one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "names.h"
#include "store.h"
#include "unique_fd.h"

namespace kiv {

struct WaitingMessage {
  std::string name;
  bool deferred = false;
};

// What waits in one perch, as readers that take nothing see it.
class Mailbox {
 public:
  explicit Mailbox(const PerchDir& perch) : perch_(perch) {}

  // The messages a poller may claim now, those in inbox/ and deferred/,
  // oldest first; nullopt when the inbox is gone, i.e. the perch was removed.
  std::optional<std::vector<WaitingMessage>> claimable() const;

  // What a poller's wake hands out: the claimable messages once an ordinary
  // one waits, else none; deferred/ is not even listed then, so that a
  // backlog of deferred messages costs a waiting poller nothing. nullopt
  // when the inbox is gone.
  std::optional<std::vector<WaitingMessage>> to_hand_out() const;

  // The messages waiting to be handed out: the claimable ones and those held
  // by a poller that died before it handed them out (the next look of a
  // poller of the perch puts them back), oldest first; nullopt when the
  // inbox is gone.
  std::optional<std::vector<WaitingMessage>> waiting() const;

  // Whether a message from `sender` is waiting, is being handed out, or was
  // the last one handed out from that sender.
  bool has_message_from(std::string_view sender) const;

 private:
  std::optional<std::vector<WaitingMessage>> listed(bool deferred_without_ordinary) const;

  const PerchDir& perch_;
};

// How many of `messages` are ordinary ones, the rest being deferred.
std::size_t count_ordinary(const std::vector<WaitingMessage>& messages);

// How a poller hands out the messages of its perch: at least once, never
// lost.
//
// A message is claimed by renaming it into claimed/<poller>/, a place of this
// poller's own that it keeps locked for as long as it lives; of several
// pollers exactly one such rename succeeds. Only once its frame is wholly
// written does the message move on to last/<sender>. When the frame cannot be
// written it goes back where it was, under its name, so its order stays; when
// the poller dies first, the lock dies with it, and a poller of the perch
// puts the message back (restore_abandoned). A crash can thus make a message
// go out twice, never zero times.
//
// Reading frees room rather than taking it: a poller that finds no room for
// a place of its own (no free inode left) claims without one, locking the
// message file itself and renaming it into claimed/.
class MessageHandout {
 public:
  // Makes and locks this poller's claim place, or does without one when
  // there is no room for it. `names` names it.
  MessageHandout(const PerchDir& perch, NameGenerator& names);
  MessageHandout(const MessageHandout&) = delete;
  MessageHandout& operator=(const MessageHandout&) = delete;
  ~MessageHandout();

  // What became of a message handed out.
  enum class Fate {
    handed_out,   // its frame was written, and it was filed as the last message from its sender
    passed_over,  // another poller took it first, or it is not a message (set aside in rejected/ with a warning)
    given_up,     // writing its frame was given up; it goes out with a later poll
  };

  // Claims `message`, writes its frame to `out_fd` and files it as the last
  // message from its sender. `give_up` is asked whenever writing the frame
  // is interrupted; when it says to give up, the message goes back where it
  // was. Throws a Failure when the frame cannot be written, after putting
  // the message back. `buffer` holds the file while it is handed out.
  Fate hand_out(const WaitingMessage& message, int out_fd, std::string& buffer, const std::function<bool()>& give_up);

  struct Sweep {
    int restored = 0;       // messages put back
    int live_claimers = 0;  // other pollers that live and hold a claim place or a claim
  };
  // Puts back what pollers that have ended left claimed, and counts those
  // that live: one of them may yet die holding a claim, which no file event
  // would tell.
  Sweep restore_abandoned();

 private:
  struct Read;
  void make_claim_place(const PerchDir& perch);
  int origin(bool deferred);
  std::optional<Read> read_message(const WaitingMessage& message, std::string& buffer);
  void reject(int dir_fd, const std::string& name, const std::string& why);
  void file_as_last(int held_dir, const std::string& held, const std::string& sender);

  const PerchDir& perch_;
  UniqueFd inbox_;
  ReadersWriterLock running_;  // the inbox, shared: what says that this poller runs (PollersHeldOff)
  std::optional<UniqueFd> deferred_;
  UniqueFd last_;
  UniqueFd claimed_;
  std::string claim_name_;
  UniqueFd claim_;                           // none when there was no room for it
  std::optional<DirectoryLock> claim_lock_;  // held until this poller ends
};

// Keeps pollers of `perch` from starting while it lives, made only when no
// poller runs: every poller holds the perch's inbox shared from its start to
// its end (which takes no inode, so a poller without a claim place is seen
// too), and a claim place of one that lives is locked.
class PollersHeldOff {
 public:
  // nullopt when a poller of `perch` runs.
  static std::optional<PollersHeldOff> hold(const PerchDir& perch);

 private:
  explicit PollersHeldOff(std::optional<ReadersWriterLock> inbox) : inbox_(std::move(inbox)) {}
  std::optional<ReadersWriterLock> inbox_;  // none when there is no inbox, which no poller runs without
};

}  // namespace kiv
