// The faults faulty_kiv can inject, each a few rules written as table
// entries, and the line edits and exit codes those entries name.

#include "fault_table.h"

#include <algorithm>
#include <array>
#include <optional>

namespace native_kiv::selftest {

namespace {

using namespace std::string_view_literals;

// ---- Line edits ------------------------------------------------------------
// Those for a poller reduce its output to the message bodies the cases send,
// so that what a failure message quotes is fixed text, whatever framing the
// real tool puts around a body.

constexpr std::string_view kDeferredBody = "DEFERRED_NOTICE";
constexpr std::string_view kRealBody = "REAL_MESSAGE";
constexpr std::array<std::string_view, 4> kBodies{kDeferredBody, kRealBody, "hello via tcp", "spooled message"};

std::optional<std::string_view> body_in(std::string_view line) {
  for (std::string_view body : kBodies) {
    if (line.find(body) != std::string_view::npos) return body;
  }
  return std::nullopt;
}

std::string body_line_unless(std::string_view line, std::string_view left_out) {
  const std::optional<std::string_view> body = body_in(line);
  if (!body || *body == left_out) return {};
  return std::string(*body) + '\n';
}

std::string_view without_line_feed(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// A line that carries a body the cases send becomes that body and a line feed;
// every other line is dropped.
std::string body_lines(std::string_view line) { return body_line_unless(line, {}); }
std::string body_lines_without_deferred(std::string_view line) { return body_line_unless(line, kDeferredBody); }
std::string body_lines_without_real(std::string_view line) { return body_line_unless(line, kRealBody); }

// Bodies kept, each between a tab, escape sequences, a combining mark and a
// private-use character, and ended by a carriage return and a line feed.
std::string body_lines_decorated(std::string_view line) {
  const std::optional<std::string_view> body = body_in(line);
  if (!body) return {};
  return "\t" + std::string(*body) + " \x1b[1mcafe\xcc\x81\x1b[0m \xee\x80\x80\r\n";
}

// Only the lines that name a message's sender with the reply-to marker.
std::string reply_marker_lines(std::string_view line) {
  return line.starts_with("__REPLY_TO__:") ? std::string(line) : std::string();
}

// Every line, with bytes that are not UTF-8 just before and just after its text.
std::string with_invalid_utf8_around(std::string_view line) {
  const std::string_view text = without_line_feed(line);
  const std::string_view ending = line.substr(text.size());
  // A lone continuation byte before, a truncated two-byte sequence after.
  return "\x80" + std::string(text) + "\xc3" + std::string(ending);
}

// ---- The faults ------------------------------------------------------------

// Exit codes a fault ends with in place of the real one.
int exit_0(int) { return 0; }
int exit_1(int) { return 1; }
int exit_2(int) { return 2; }
int exit_3(int) { return 3; }

// A poller's standard input is the caller's own, never given bytes, and its
// output is watched line by line, so the stream faults leave it out.
const std::vector<std::string_view> kEveryCommandButPoll{
    "setup ...",   "stop ...", "list ...",  "session-resume ...", "cleanup-session ...",
    "deliver ...", "send ...", "reply ...", "reboot ...",         "live ...",
};

// Commands that must work out the caller's own perch, as the cases run them.
const std::vector<std::string_view> kResolutionCommands{
    "deliver *", "reply *", "send *", "reboot", "live psyche-download", "live signoff *",
};

constexpr std::string_view kLowerCaseResolution =
    "could not determine your perch; name it, e.g. kiv send <receiver> <your id>\n";

const Plan kUsageBesideResolution{
    .run = RealRun::none,
    .err = {.then_write = "Could not determine your perch; name it, e.g. kiv send <receiver> <your id>\n"
                          "Usage: kiv <command> [<args>]\n"},
    .exit_code = exit_1,
};

// What a poller that never wakes shows meanwhile: a line ending in CR LF, with
// escape sequences, quotes, a tab, a combining mark, a private-use character
// and a backslash, which a failure message must quote unambiguously.
constexpr std::string_view kIdleStatusLine =
    "\x1b[2mwaiting for \"parent\"\x1b[0m\tcafe\xcc\x81 \xee\x80\x80 \xc2\xb7 C:\\kiv\r\n";

// NUL is a byte like any other in a stream, and a failure message shows it.
constexpr std::string_view kReadyWithNul = "READY\0:testid\n"sv;

// clang-format off
// A table laid out by hand: each fault's name, what it does and its plan, grouped by what they break.
const std::vector<Fault> kFaults{
    // Every command.
    {"status_tokens_on_stdout", "every command writes its status tokens and errors to standard output",
     {{{"..."}, {.err = {.route = Route::other}}}}},
    {"invalid_utf8_beside_tokens", "every line a command prints has bytes that are not UTF-8 right around its text",
     {{kEveryCommandButPoll, {.out = {.edit = with_invalid_utf8_around}, .err = {.edit = with_invalid_utf8_around}}}}},
    {"ignores_stdin",
     "message bodies never arrive: commands read no standard input, and a poller shows what is left of an empty "
     "message, its reply-to marker",
     {{kEveryCommandButPoll, {.input = Input::ignored}}, {{"poll ..."}, {.out = {.edit = reply_marker_lines}}}}},
    {"megabytes_on_both_streams", "every command writes 2 MiB of filler to each output stream before its own output",
     {{kEveryCommandButPoll, {.flood_bytes = 2 << 20}}}},
    {"leaves_processes_behind",
     "every command leaves two processes running, one in its process group and one in a session of its own",
     {{{"..."}, {.leave = Leftovers::detached}}}},

    // Setup, stop and list.
    {"list_prints_to_stdout", "list writes \"No kivs.\" to standard output",
     {{{"list"}, {.err = {.route = Route::other}}}}},
    {"list_prints_line_feed", "list writes a line feed to standard output", {{{"list"}, {.out = {.then_write = "\n"}}}}},
    {"list_exits_1", "list exits 1", {{{"list"}, {.exit_code = exit_1}}}},
    {"list_says_no_kivs_in_lower_case", "list says \"no kivs.\"",
     {{{"list"}, {.err = {.route = Route::nowhere, .then_write = "no kivs.\n"}}}}},
    {"setup_exits_1", "setup exits 1 after setting the perch up", {{{"setup ..."}, {.exit_code = exit_1}}}},
    {"setup_without_ready_token", "setup reports \"READY\" without the identity",
     {{{"setup ..."}, {.err = {.route = Route::nowhere, .then_write = "READY\n"}}}}},
    {"nul_in_ready_report", "setup reports READY, a NUL byte and the identity",
     {{{"setup testid"}, {.err = {.route = Route::nowhere, .then_write = kReadyWithNul}}}}},
    {"setup_holds_output_open", "setup exits 1 and leaves a process holding its output open for a moment",
     {{{"setup testid"}, {.leave = Leftovers::holding_output, .exit_code = exit_1}}}},
    // Only where the case looks for the marker: our own tool takes a perch
    // without one for no perch at all, which would break far more than setup.
    {"setup_without_ready_marker", "setup reports READY but leaves no ready marker",
     {{{"setup testid"}, {.remove_ready_marker = true}}}},
    {"stop_without_token", "stop says \"stopped\" without a STOPPED: token",
     {{{"stop ..."}, {.err = {.route = Route::nowhere, .then_write = "stopped\n"}}}}},
    {"stop_exits_1", "stop exits 1 after stopping", {{{"stop ..."}, {.exit_code = exit_1}}}},

    // Sessions.
    {"session_resume_exits_1", "session-resume exits 1", {{{"session-resume"}, {.exit_code = exit_1}}}},
    {"cleanup_session_exits_1", "cleanup-session exits 1", {{{"cleanup-session"}, {.exit_code = exit_1}}}},
    {"session_resume_names_worker", "session-resume offers the worker perch as well",
     {{{"session-resume"}, {.out = {.route = Route::nowhere, .then_write = "testbird\ntestbird-w1\n"}}}}},
    {"session_resume_names_on_stderr", "session-resume writes the perches it offers to standard error",
     {{{"session-resume"}, {.out = {.route = Route::other}}}}},

    // Delivery.
    {"deliver_exits_2", "deliver exits 2 whatever happened, its report unchanged",
     {{{"deliver ..."}, {.exit_code = exit_2}}}},
    {"deliver_killed_by_signal", "deliver is killed by a signal after doing its work",
     {{{"deliver ..."}, {.killed_at_end = true}}}},
    {"deliver_rejects_sender_argument", "deliver refuses the form that names the sender as well",
     {{{"deliver * *"},
       {.run = RealRun::none, .err = {.then_write = "Usage: kiv deliver <receiver>\n"}, .exit_code = exit_2}}}},
    {"missing_perch_delivery_exits_0", "deliver to an identity without a perch reports NO_PERCH yet exits 0",
     {{{"deliver nosuchid *"}, {.exit_code = exit_0}}}},
    {"missing_perch_without_token", "deliver to an identity without a perch says \"no such perch\" without a token",
     {{{"deliver nosuchid *"}, {.err = {.route = Route::nowhere, .then_write = "no such perch\n"}}}}},
    {"reply_token_without_colon", "reply reports \"REPLIED\" without its colon",
     {{{"reply ..."}, {.err = {.route = Route::nowhere, .then_write = "REPLIED\n"}}}}},
    {"reply_exits_3", "reply exits 3 after replying", {{{"reply * *"}, {.exit_code = exit_3}}}},
    {"reply_finds_no_messages", "reply finds no message to answer",
     {{{"reply * *"}, {.run = RealRun::none, .err = {.then_write = "NO_MESSAGES:target\n"}, .exit_code = exit_1}}}},

    // Polling and the store.
    {"poll_output_on_stderr", "poll hands messages out on standard error", {{{"poll ..."}, {.out = {.route = Route::other}}}}},
    {"spooled_message_lost", "a message stored while nobody polls never reaches the later poll",
     {{{"poll * --once"}, {.out = {.route = Route::nowhere}}}}},
    {"spooled_message_shows_sender_only", "a later poll shows a stored message's reply-to marker but not its body",
     {{{"poll * --once"}, {.out = {.edit = reply_marker_lines}}}}},

    {"poll_floods_stderr", "poll logs 256 KiB to standard error before setting its perch up",
     {{{"poll ..."}, {.err_chatter_bytes = 256 << 10}}}},
    {"poll_never_returns",
     "the pollers the cases give up on set their perch up and never end, and the deliver to one never confirms",
     {{{"poll p2ptest ...", "poll parent ..."}, {.run = RealRun::setup_only, .afterwards = Afterwards::never_end}},
      {{"deliver p2ptest *"},
       {.run = RealRun::none, .err = {.then_write = "kiv: the poller never answered\n"}, .exit_code = exit_1}}}},

    // The deferred send and the poller it must not wake.
    {"deferred_send_wakes_poller", "a deferred send wakes the poller, which hands the message out and ends",
     {{{"send * * --deferred"}, {.drop_argument = "--deferred"}}, {{"poll ..."}, {.out = {.edit = body_lines}}}}},
    // The poller lingers only where the case gives up on it: the others
    // collect their poller without any time limit.
    {"deferred_message_shown_early", "a deferred send wakes the poller, which shows the message and waits on",
     {{{"send * * --deferred"}, {.drop_argument = "--deferred"}},
      {{"poll parent ..."}, {.out = {.edit = body_lines}, .afterwards = Afterwards::linger_until_released}}}},
    {"poll_never_wakes", "the poller sets its perch up, shows an idle status line and never wakes",
     {{{"poll parent ..."},
       {.run = RealRun::setup_only,
        .out = {.then_write = kIdleStatusLine},
        .afterwards = Afterwards::linger_until_released}}}},
    {"poll_exits_2", "poll exits 2 after handing its messages out", {{{"poll ..."}, {.exit_code = exit_2}}}},
    {"poll_killed_after_wake", "poll is killed by a signal after handing its messages out",
     {{{"poll ..."}, {.killed_at_end = true}}}},
    {"poll_drops_deferred", "on waking, poll hands out the ordinary message but not the deferred one",
     {{{"poll ..."}, {.out = {.edit = body_lines_without_deferred}}}}},
    {"poll_drops_real", "on waking, poll hands out the deferred message but not the ordinary one",
     {{{"poll ..."}, {.out = {.edit = body_lines_without_real}}}}},
    {"poll_lines_decorated",
     "poll ends its lines in CR LF and puts a tab, escape sequences, a combining mark and a private-use "
     "character around each body",
     {{{"poll ..."}, {.out = {.edit = body_lines_decorated}}}}},
    {"deferred_send_rejected", "send refuses --deferred",
     {{{"send * * --deferred"},
       {.run = RealRun::none,
        .err = {.then_write = "error: unexpected argument '--deferred'\n"},
        .exit_code = exit_2}}}},
    {"send_exits_1", "an ordinary send delivers, then exits 1 with a warning",
     {{{"send * *"},
       {.err = {.route = Route::nowhere, .then_write = "kiv: warning: the live registry could not be updated\n"},
        .exit_code = exit_1}}}},

    // Working out the caller's own perch.
    {"resolution_exits_2", "a command that cannot work out the caller's perch exits 2",
     {{kResolutionCommands, {.exit_code = exit_2}}}},
    {"resolution_message_in_lower_case", "the resolution failure is reported in lower case",
     {{kResolutionCommands, {.err = {.route = Route::nowhere, .then_write = kLowerCaseResolution}}}}},
    {"deliver_without_hint", "deliver without a sender leaves out the \"kiv send\" hint",
     {{{"deliver *"}, {.err = {.route = Route::nowhere, .then_write = "Could not determine your perch\n"}}}}},
    {"usage_beside_resolution", "the resolution failure comes with a usage error, live commune's included",
     {{kResolutionCommands, kUsageBesideResolution}, {{"live commune *"}, kUsageBesideResolution}}},
    {"commune_usage_in_lower_case", "live commune fails with a lower-case usage error",
     {{{"live commune *"},
       {.run = RealRun::none, .err = {.then_write = "usage: kiv live commune <id>\n"}, .exit_code = exit_2}}}},
};

const std::vector<Fault> kHazards{
    {"setup_hangs", "setup never returns and keeps its output open", {{{"setup testid"}, {.run = RealRun::none, .afterwards = Afterwards::never_end}}}},
    {"poll_lingers_after_handing_out", "poll hands its messages out and then never ends, its output held open",
     {{{"poll ..."}, {.afterwards = Afterwards::never_end}}}},
    {"poll_reads_stdin", "poll reads its standard input to its end before polling",
     {{{"poll ..."}, {.read_input_first = true}}}},
};
// clang-format on

}  // namespace

bool fits(std::string_view pattern, std::span<const std::string> args) {
  std::size_t next = 0;
  for (std::string_view rest = pattern; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    if (word == "..." && rest.empty()) return true;
    if (next == args.size() || (word != "*" && word != args[next])) return false;
    ++next;
  }
  return next == args.size();
}

const Plan* Fault::plan_for(std::span<const std::string> args) const {
  for (const Rule& rule : rules) {
    const bool applies = std::any_of(rule.commands.begin(), rule.commands.end(),
                                     [&](std::string_view pattern) { return fits(pattern, args); });
    if (applies) return &rule.plan;
  }
  return nullptr;
}

std::span<const Fault> faults() { return kFaults; }

std::span<const Fault> hazards() { return kHazards; }

const Fault* find_fault(std::string_view name) {
  for (const std::vector<Fault>* table : {&kFaults, &kHazards}) {
    const auto found =
        std::find_if(table->begin(), table->end(), [name](const Fault& fault) { return fault.name == name; });
    if (found != table->end()) return &*found;
  }
  return nullptr;
}

}  // namespace native_kiv::selftest
