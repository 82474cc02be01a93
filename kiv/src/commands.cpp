#include "commands.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include "delivery.h"
#include "diagnostics.h"
#include "file_io.h"
#include "formats.h"
#include "inbox_watcher.h"
#include "mailbox.h"
#include "os_process.h"
#include "pause_point.h"
#include "store.h"

namespace kiv {

// ---- Perches ---------------------------------------------------------------

int run_setup(Context& context, const SetupArgs& args) {
  require_valid_id(args.id, "perch");
  // setup returns at once, so the process worth recording is its caller, the
  // agent that owns the perch; cleanup-session checks whether it still runs.
  const auto info =
      make_perch_info(args.id, parent_process_id(), context.session_id, args.worker ? kStateWorking : kStateListener);
  create_perch(context.store, info, context.names);
  report("READY:" + args.id);
  return 0;
}

int run_stop(Context& context, const StopArgs& args) {
  if (!args.all) {
    require_valid_id(args.id, "perch");
    refuse_perch_of_other_case(context.store, args.id);
    remove_perch(context.store, args.id, context.names);
    report("STOPPED:" + args.id);
    return 0;
  }
  // Perches without a ready marker (half made) are removed too.
  for (const std::string& name : list_directory(context.store.kivery()).value_or(std::vector<std::string>{})) {
    if (is_valid_id(name) && remove_perch(context.store, name, context.names)) report("STOPPED:" + name);
  }
  remove_abandoned_removals(context.store);
  report("STOPPED:all");
  return 0;
}

namespace {

// Ordinary messages waiting in perch `id`, as psyche-download counts them;
// 0, with a warning, when its directories cannot be read.
std::size_t messages_waiting(const Store& store, const std::string& id) {
  try {
    const auto perch = PerchDir::open(store, id);
    if (!perch) return 0;
    const auto waiting = Mailbox(*perch).waiting();
    return waiting ? count_ordinary(*waiting) : 0;
  } catch (const Failure& problem) {
    warn(problem.what());
    return 0;
  }
}

}  // namespace

// One line per perch: <id> TAB <state> TAB <messages waiting>. The state comes
// from a file anyone may have written, so it is escaped like any other
// outside text: a tab or a line feed in it must not forge a column or a line.
int run_list(Context& context) {
  const std::vector<PerchRecord> records = read_perch_records(context.store);
  if (records.empty()) {
    report("No kivs.");
    return 0;
  }
  for (const PerchRecord& record : records) {
    std::cout << record.id << '\t' << printable(record.info.state) << '\t' << messages_waiting(context.store, record.id)
              << '\n';
  }
  flush_standard_output();
  return 0;
}

// The perches an agent may take up again: every normal perch that has not
// signed off, those of the caller's session first, then the most recently
// started first. Workers belong to the agent that started them and are never
// offered.
int run_session_resume(Context& context) {
  std::vector<PerchRecord> records = read_perch_records(context.store);
  std::erase_if(records, [](const PerchRecord& record) {
    return record.info.is_worker() || record.info.state == kStateSignedOff;
  });
  const auto in_session = [&context](const PerchRecord& record) {
    return !context.session_id.empty() && record.info.session_id == context.session_id;
  };
  std::stable_sort(records.begin(), records.end(), [&in_session](const PerchRecord& a, const PerchRecord& b) {
    if (in_session(a) != in_session(b)) return in_session(a);
    return a.info.started > b.info.started;
  });
  if (records.empty()) report("No kivs to resume.");
  for (const PerchRecord& record : records) std::cout << record.id << '\n';
  flush_standard_output();
  return 0;
}

namespace {

// Whether a perch record says the perch is left over from this session: its
// recorded process has ended.
bool left_over(const Context& context, const PerchInfo& info) {
  return info.session_id == context.session_id && !process_is_running(info.pid);
}

// Removes perch `record.id` when it is left over and unused. A perch whose
// recorded process has ended may still be in use: setup records its caller,
// often a shell that has long exited, while the agent polls on; a running
// poller says so. And what the record said when it was read may have changed
// since (a reboot, a stop and a setup): the perch is judged again once it is
// out of sight, where nothing can change it, and put back unless it is still
// left over. (A perch whose claim places cannot be looked at, a link say, is
// no perch a poller of ours uses.)
bool remove_left_over(Context& context, const PerchRecord& record) {
  pause_point("perch-examined");
  std::optional<PerchDir> perch;
  std::optional<PollersHeldOff> held_off;
  try {
    perch = PerchDir::open(context.store, record.id);
    if (!perch) return false;
    held_off = PollersHeldOff::hold(*perch);
    if (!held_off) {
      warn("kept perch '" + record.id + "': its recorded process " + std::to_string(record.info.pid) +
           " has ended, but a poller of it is running");
      return false;
    }
  } catch (const Failure&) {
    if (!perch) return false;
  }
  const auto still_left_over = [&](int perch_fd) {
    const auto now = read_perch_info(perch_fd, record.id);
    return now && left_over(context, *now);
  };
  return remove_perch_if(context.store, *perch, context.names, still_left_over) == Removal::removed;
}

}  // namespace

// Tidies the store at the end of a session: deletes what interrupted writers
// and removals left behind, and removes the perches of the caller's session
// whose recorded process has ended and that no poller uses.
int run_cleanup_session(Context& context) {
  remove_abandoned_removals(context.store);
  for (const std::string& id : context.store.perch_ids()) {
    try {
      if (const auto perch = PerchDir::open(context.store, id)) remove_stale_temporaries(*perch);
    } catch (const Failure& problem) {
      warn(problem.what());  // one broken perch must not keep the others untidy
    }
  }
  int removed = 0;
  if (!context.session_id.empty()) {
    for (const PerchRecord& record : read_perch_records(context.store)) {
      if (!left_over(context, record.info)) continue;
      if (remove_left_over(context, record)) {
        report("STOPPED:" + record.id);
        ++removed;
      }
    }
  }
  report("CLEANED:" + std::to_string(removed));
  return 0;
}

namespace {

// Writes a fresh record of my perch. Held like a sender's commit: a removal
// (stop, cleanup-session) sets the perch aside either after the write or
// before it, and then the record went with the perch, which is NO_PERCH.
void rewrite_own_record(Context& context, const PerchDir& perch, const PerchInfo& info) {
  pause_point("record-rewriting");
  try {
    const ReadersWriterLock writing(perch.fd(), ReadersWriterLock::Mode::shared, "perch '" + perch.id() + "'");
    write_perch_info(perch, info, context.names);
    if (!perch.seen_replaced()) return;
  } catch (const Failure&) {
    if (!perch.seen_replaced()) throw;
  }
  fail_no_perch(perch.id());
}

}  // namespace

// Binds the own perch to a restarted agent: a fresh record (start time, the
// caller's pid, its session if it has one) while the messages stay. A worker
// stays a worker; any other perch becomes a listener again.
int run_reboot(Context& context, const OwnIdArgs& args) {
  const std::string own = resolve_own_id(context.store, args.own_id, context.session_id, "kiv reboot <your id>");
  if (!context.store.has_perch(own)) fail_no_perch(own);
  const auto old = read_perch_info(context.store, own);
  std::string session = context.session_id.empty() && old ? old->session_id : context.session_id;
  const auto info = make_perch_info(own, parent_process_id(), std::move(session),
                                    old && old->is_worker() ? kStateWorking : kStateListener);
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  rewrite_own_record(context, *perch, info);
  report("REBOOTED:" + own);
  return 0;
}

// ---- Messages --------------------------------------------------------------

int run_send(Context& context, const SendArgs& args) {
  require_valid_id(args.receiver, "receiver");
  const std::string sender =
      resolve_own_id(context.store, args.sender, context.session_id, "kiv send " + args.receiver + " <your id>");
  if (!context.store.has_perch(args.receiver)) fail_no_perch(args.receiver);
  const std::string body = read_body_from_stdin();
  store_message(context.store, args.receiver, {sender, kKindMessage, body},
                args.deferred ? Placement::deferred : Placement::wake, context.names);
  report((args.deferred ? "DEFERRED:" : "SENT:") + args.receiver);
  return 0;
}

// Answers <to>: allowed when a message from <to> waits in my perch or was the
// last one from <to> handed out to me; the body goes to <to> as a reply.
int run_reply(Context& context, const ReplyArgs& args) {
  require_valid_id(args.to, "receiver");
  const std::string own =
      resolve_own_id(context.store, args.own_id, context.session_id, "kiv reply " + args.to + " <your id>");
  const auto perch = PerchDir::open(context.store, own);
  if (!perch || !perch->is_ready()) fail_no_perch(own);
  if (!Mailbox(*perch).has_message_from(args.to)) {
    throw Failure("NO_MESSAGES:" + args.to + " (no message from '" + args.to + "' to '" + own + "' to reply to)");
  }
  if (!context.store.has_perch(args.to)) fail_no_perch(args.to);
  const std::string body = read_body_from_stdin();
  store_message(context.store, args.to, {own, kKindReply, body}, Placement::wake, context.names);
  report("REPLIED:" + args.to);
  return 0;
}

namespace {

[[noreturn]] void fail_perch_gone(const std::string& id) {
  throw Failure("PERCH_GONE:" + id + " (the perch was removed while polling, e.g. by kiv stop " + id + ")");
}

// How often a poller looks again while another poller of its perch lives:
// one that dies holding a claim leaves no file event behind.
constexpr std::chrono::seconds kAbandonedClaimLook{1};

// How long the frame being written may still take once the poller is asked
// to stop (a stop request, or its perch taken away): enough for a reader
// that is slow, while one that has stalled cannot keep the poller from
// ending.
constexpr std::chrono::seconds kFrameGrace{2};

// Asked whenever writing a frame is interrupted: whether to give it up.
class FrameGrace {
 public:
  FrameGrace(const StopRequestHold& hold, const PerchDir& perch) : hold_(hold), perch_(perch) {}

  bool over() {
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen_) {
      if (!hold_.stop_requested() && perch_.in_place()) return false;
      stop_seen_ = now;
    }
    return now - *stop_seen_ >= kFrameGrace;
  }

 private:
  const StopRequestHold& hold_;
  const PerchDir& perch_;
  std::optional<std::chrono::steady_clock::time_point> stop_seen_;
};

// The perch a `poll --setup` made, removed again unless the poller got as
// far as watching it: left behind, it would take messages nobody is woken
// for. Made before the poller opens anything, it goes after what the poller
// held, whose descriptors a removal at the limit of open files needs.
class PerchMadeBySetup {
 public:
  PerchMadeBySetup(const Store& store, std::string id, NameGenerator& names)
      : store_(store), id_(std::move(id)), names_(names) {}
  PerchMadeBySetup(const PerchMadeBySetup&) = delete;
  PerchMadeBySetup& operator=(const PerchMadeBySetup&) = delete;
  ~PerchMadeBySetup() {
    if (kept_) return;
    try {
      remove_perch(store_, id_, names_);
    } catch (const std::exception&) {
      // The poller's own failure is what it reports.
    }
  }
  void keep() noexcept { kept_ = true; }

 private:
  const Store& store_;
  std::string id_;
  NameGenerator& names_;
  bool kept_ = false;
};

}  // namespace

int run_poll(Context& context, const PollArgs& args) {
  require_valid_id(args.id, "perch");
  const StopRequestWatch stop_requests;
  std::optional<PerchMadeBySetup> made_here;
  if (args.setup) {
    if (!context.store.has_perch(args.id)) made_here.emplace(context.store, args.id, context.names);
    create_perch(context.store, make_perch_info(args.id, current_process_id(), context.session_id, kStateListener),
                 context.names);
    report("READY:" + args.id);
  }
  // From here on this poller serves this very directory and no other: a perch
  // set up anew under the same id is someone else's.
  const auto perch = PerchDir::open(context.store, args.id);
  if (!perch || !perch->is_ready()) fail_no_perch(args.id);
  remove_stale_temporaries(*perch);
  MessageHandout handout(*perch, context.names);

  // Watch first, scan second: whatever arrives after the watch is in place
  // wakes us, and whatever arrived before it is found by the first scan.
  InboxWatcher watcher(*perch);
  if (made_here) made_here->keep();
  report("POLLING:" + args.id);
  const Mailbox mailbox(*perch);
  std::string buffer;
  for (;;) {
    if (!perch->in_place()) fail_perch_gone(args.id);
    const auto waiting = mailbox.to_hand_out();
    if (!waiting) fail_perch_gone(args.id);
    // Claims are looked at after the scan: a poller that claims a message
    // the scan missed has its claim place by then, and is seen.
    const MessageHandout::Sweep sweep = [&] {
      // Putting a message back may take two steps (a link, then an unlink):
      // a request to stop between them would leave it under two names.
      const StopRequestHold hold(stop_requests);
      return handout.restore_abandoned();
    }();
    if (sweep.restored > 0) continue;  // they wait in the inbox again
    // Deferred messages ride along, but only an ordinary one is a reason to
    // hand anything out.
    if (count_ordinary(*waiting) > 0) {
      const BlockedCallInterrupts interrupts(stop_requests);
      std::size_t handed_out = 0;
      for (const WaitingMessage& message : *waiting) {
        const StopRequestHold hold(stop_requests);
        if (!perch->in_place()) fail_perch_gone(args.id);
        FrameGrace grace(hold, *perch);
        switch (handout.hand_out(message, kStandardOutput, buffer, [&grace] { return grace.over(); })) {
          case MessageHandout::Fate::handed_out:
            ++handed_out;
            break;
          case MessageHandout::Fate::passed_over:
            break;
          case MessageHandout::Fate::given_up:
            if (!perch->in_place()) fail_perch_gone(args.id);
            warn("stopped before message " + message.name + " was wholly written; it goes out with the next poll");
            // As the hold ends, the request to stop ends the process.
            return kExitFailure;
        }
      }
      if (handed_out > 0 && args.once) return 0;
      // More may have arrived meanwhile; and what another poller took, it
      // claimed after the scan, so the next look sees its claim place.
      continue;
    }
    pause_point("poll-waiting");
    const auto at_most =
        sweep.live_claimers > 0 ? std::optional(std::chrono::milliseconds(kAbandonedClaimLook)) : std::nullopt;
    if (watcher.wait(at_most) == InboxWatcher::Wake::perch_gone) fail_perch_gone(args.id);
  }
}

// ---- Presence of live agents -----------------------------------------------

namespace {

// The live commands act for an agent that has a perch.
std::string own_perch(Context& context, const std::optional<std::string>& given_id, std::string_view command) {
  const std::string own =
      resolve_own_id(context.store, given_id, context.session_id, "kiv live " + std::string(command) + " <your id>");
  if (!context.store.has_perch(own)) fail_no_perch(own);
  return own;
}

PerchInfo own_record(const Context& context, const std::string& own) {
  auto info = read_perch_info(context.store, own);
  if (!info) throw Failure("the record of perch '" + own + "' is missing or unusable; run kiv reboot " + own);
  return *info;
}

}  // namespace

// Sends standard input, from me, to every other perch.
int run_live_commune(Context& context, const OwnIdArgs& args) {
  const std::string own = own_perch(context, args.own_id, "commune");
  const std::string body = read_body_from_stdin();
  int reached = 0;
  for (const std::string& id : context.store.perch_ids()) {
    if (id == own) continue;
    try {
      store_message(context.store, id, {own, kKindCommune, body}, Placement::wake, context.names);
      report("SENT:" + id);
      ++reached;
    } catch (const Failure& problem) {
      warn(problem.what());  // one perch going away must not stop the others
    }
  }
  update_live_registry(context.home, context.store, own, LiveChange::touch, context.names);
  report("COMMUNED:" + std::to_string(reached));
  return 0;
}

// Prints my perch record with the number of waiting messages, as one JSON
// line, and registers me as a live agent.
int run_live_psyche_download(Context& context, const OwnIdArgs& args) {
  const std::string own = own_perch(context, args.own_id, "psyche-download");
  const PerchInfo info = own_record(context, own);
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  const auto waiting = Mailbox(*perch).waiting().value_or(std::vector<WaitingMessage>{});
  const auto ordinary = count_ordinary(waiting);
  std::cout << to_json(info, {{"waiting", static_cast<long long>(ordinary)},
                              {"deferred", static_cast<long long>(waiting.size() - ordinary)}})
            << '\n';
  // Joining the live agents means the record was seen.
  flush_standard_output();
  update_live_registry(context.home, context.store, own, LiveChange::join, context.names);
  report("DOWNLOADED:" + own);
  return 0;
}

// Marks me signed off (session-resume no longer offers my perch) and drops me
// from the live agents; with `true`, removes my perch as well.
int run_live_signoff(Context& context, const SignoffArgs& args) {
  const std::string own = own_perch(context, args.own_id, "signoff [true|false]");
  update_live_registry(context.home, context.store, own, LiveChange::leave, context.names);
  if (args.stop_perch) {
    remove_perch(context.store, own, context.names);
    report("SIGNED_OFF:" + own);
    report("STOPPED:" + own);
    return 0;
  }
  PerchInfo info = own_record(context, own);
  info.state = kStateSignedOff;
  const auto perch = PerchDir::open(context.store, own);
  if (!perch) fail_no_perch(own);
  rewrite_own_record(context, *perch, info);
  report("SIGNED_OFF:" + own);
  return 0;
}

}  // namespace kiv
