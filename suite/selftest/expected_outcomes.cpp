// The expected outcomes, written out by hand: the suite's case names, and for
// each fault the cases that must fail with their exact messages, or the reason
// every case passes.

#include "expected_outcomes.h"

#include <array>
#include <string>

namespace native_kiv::selftest {

namespace {

// The suite's case names in byte order. The coverage tests require that every expected failure
// names one of these and that each of these is expected to fail under at least one entry, so a new
// case needs both an entry here and a fault that catches it.
constexpr auto kCaseNames = std::to_array<std::string_view>({
    "deferred_send_does_not_wake_idle_poll",
    "native_cleanup_session_empty",
    "native_deliver",
    "native_deliver_no_target",
    "native_deliver_with_both_args_backward_compat",
    "native_deliver_without_from_arg_resolution_error",
    "native_list_empty",
    "native_live_commune_with_explicit_id",
    "native_live_commune_without_self_id_resolution_error",
    "native_live_psyche_download_without_self_id_resolution_error",
    "native_live_signoff_with_true_as_first_arg",
    "native_poll_and_deliver",
    "native_reboot_without_id_resolution_error",
    "native_reply",
    "native_reply_without_my_id_resolution_error",
    "native_send_without_from_resolution_error",
    "native_session_resume_empty",
    "native_session_resume_skip_worker",
    "native_setup",
    "native_spool_fallback",
    "native_stop_all",
    "native_stop_nonexistent",
});

// The three-line message of a failed exit-code check; `text` empty for a check without one.
std::string unequal_exit(std::string_view text, int left, int right) {
  // Line one of the message; with an empty text it ends at "failed", with no colon after it.
  std::string message = "assertion `left == right` failed";
  // Only a check that has a text gets the colon and the text.
  if (!text.empty()) message.append(": ").append(text);
  // Worked example: unequal_exit("setup should exit 0", 1, 0) gives the first line ending in ":
  // setup should exit 0", then "  left: 1" and " right: 0", padded so that the two colons line up.
  return message + "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// The exit-code texts and expected codes of the cases that run `deliver`.
std::vector<ExpectedFailure> deliver_exits(int left) {
  // left is the exit code deliver returns under the fault, and each case compares it with its own
  // expected code, so deliver_exits(2) yields right 0 for three cases and right 1 for the two that
  // require exit 1. native_spool_fallback's exit check has no text, hence the empty first
  // argument.
  return {
      {"native_deliver", unequal_exit("deliver should exit 0", left, 0)},
      {"native_deliver_no_target", unequal_exit("deliver to nonexistent should exit 1", left, 1)},
      {"native_deliver_with_both_args_backward_compat", unequal_exit("deliver with both args should exit 0", left, 0)},
      {"native_deliver_without_from_arg_resolution_error",
       unequal_exit("deliver without from should exit 1 when resolution fails", left, 1)},
      {"native_spool_fallback", unequal_exit("", left, 0)},
  };
}

// The token messages of the six cases that require the resolution message, with `err` as standard error.
std::vector<ExpectedFailure> resolution_missing(const std::string& err) {
  // err is appended verbatim after each case's "got: " text; callers pass what standard error
  // held, and an empty string where nothing arrived there.
  return {
      {"native_deliver_without_from_arg_resolution_error",
       "deliver without from stderr should contain resolution error, got: " + err},
      {"native_live_psyche_download_without_self_id_resolution_error",
       "psyche-download without self_id should show resolution error, got: " + err},
      {"native_live_signoff_with_true_as_first_arg",
       "signoff true should attempt resolution and show error, got: " + err},
      {"native_reboot_without_id_resolution_error", "reboot without id should show resolution error, got: " + err},
      {"native_reply_without_my_id_resolution_error", "reply without my_id should show resolution error, got: " + err},
      {"native_send_without_from_resolution_error", "send without from should show resolution error, got: " + err},
  };
}

// Takes the first list by value and appends the second after it, keeping the order of both.
std::vector<ExpectedFailure> joined(std::vector<ExpectedFailure> first, const std::vector<ExpectedFailure>& second) {
  // Used where a fault fails the six resolution cases as well as others of its own.
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// How the deferred-send case shows the end of a poller killed after waking:
// by its signal on POSIX. Windows has no signals; faulty_kiv ends there as a
// process terminated with exit code -1 (see end_as_killed).
#ifdef _WIN32
constexpr std::string_view kKilledPollerStatus = "exit status: -1";
#else
constexpr std::string_view kKilledPollerStatus = "signal: 9";
#endif

// The standard error that four usage expectations share; each prefixes it with its own case text.
const std::string kUsageBesideResolution =
    "Could not determine your perch; name it, e.g. kiv send <receiver> <your id>\nUsage: kiv <command> [<args>]\n";

// One entry per fault, in the fault table's order, starting with the unnamed fault-free entry.
// Each entry either lists the failing cases with their exact messages or gives the reason every
// case passes. Messages must match the cases' failure texts character for character, so editing a
// text in a scenario needs the same edit here. Shared lists come from the helpers above:
// deliver_exits(2) and deliver_exits(-1) give the same five cases with different left codes, and
// joined adds a fault's own cases to resolution_missing's six.
const std::vector<FaultExpectation> kExpectations{
    {"", {}, "the bundled tool, unchanged"},

    {"status_tokens_on_stdout",
     joined(resolution_missing(""),
            {
                {"native_deliver", "deliver stderr should contain 'SENT:recvr', got: "},
                {"native_deliver_no_target", "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "},
                {"native_deliver_with_both_args_backward_compat", "deliver with both args should succeed, got: "},
                {"native_list_empty", "list empty stdout should be empty"},
                {"native_poll_and_deliver", "deliver should confirm SENT:p2ptest, got: "},
                {"native_reply", "reply stderr should contain REPLIED or NO_MESSAGES, got: "},
                {"native_setup", "setup stderr should contain 'READY:testid', got: "},
                {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: "},
                {"native_stop_nonexistent", "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "},
            })},
    {"invalid_utf8_beside_tokens", {}, "an invalid byte decodes to U+FFFD and leaves the token beside it whole"},
    {"ignores_stdin",
     {
         {"deferred_send_does_not_wake_idle_poll",
          R"(poll must deliver REAL_MESSAGE on normal send; got: "__REPLY_TO__:notifier\n__REPLY_TO__:notifier\n")"},
         {"native_poll_and_deliver", "poll should have received the message, got stdout: __REPLY_TO__:sender\n"},
     }},
    {"megabytes_on_both_streams", {{"native_list_empty", "list empty stdout should be empty"}}},
    {"leaves_processes_behind",
     {},
     "what a tool leaves running is not judged; the suite ends it when it ends (the misbehaving-tool tests check "
     "that)"},

    {"list_prints_to_stdout", {{"native_list_empty", "list empty stdout should be empty"}}},
    {"list_prints_line_feed", {{"native_list_empty", "list empty stdout should be empty"}}},
    {"list_exits_1", {{"native_list_empty", unequal_exit("list empty should exit 0", 1, 0)}}},
    {"list_says_no_kivs_in_lower_case",
     {{"native_list_empty", "list_empty stderr should contain 'No kivs.', got: no kivs.\n"}}},
    {"setup_exits_1", {{"native_setup", unequal_exit("setup should exit 0", 1, 0)}}},
    {"setup_without_ready_token", {{"native_setup", "setup stderr should contain 'READY:testid', got: READY\n"}}},
    // GoogleTest writes a NUL of a message as \0.
    {"nul_in_ready_report", {{"native_setup", "setup stderr should contain 'READY:testid', got: READY\\0:testid\n"}}},
    {"setup_holds_output_open", {{"native_setup", unequal_exit("setup should exit 0", 1, 0)}}},
    {"setup_without_ready_marker",
     {{"native_setup", R"(assertion failed: home.path().join(".vsk/kivery/testid/ready").exists())"}}},
    {"stop_without_token",
     {
         {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: stopped\n"},
         {"native_stop_nonexistent", "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: stopped\n"},
     }},
    {"stop_exits_1", {{"native_stop_all", unequal_exit("stop --all should exit 0", 1, 0)}}},

    {"session_resume_exits_1",
     {{"native_session_resume_empty", unequal_exit("session-resume empty should exit 0", 1, 0)}}},
    {"cleanup_session_exits_1",
     {{"native_cleanup_session_empty", unequal_exit("cleanup-session empty should exit 0", 1, 0)}}},
    {"session_resume_names_worker",
     {{"native_session_resume_skip_worker",
       "session-resume should NOT include worker perch 'testbird-w1', got: testbird\ntestbird-w1\n"}}},
    {"session_resume_names_on_stderr",
     {{"native_session_resume_skip_worker", "session-resume should include normal perch 'testbird', got: "}}},

    {"deliver_exits_2", deliver_exits(2)},
    {"deliver_killed_by_signal", deliver_exits(-1)},
    {"deliver_rejects_sender_argument",
     {
         {"native_deliver", unequal_exit("deliver should exit 0", 2, 0)},
         {"native_deliver_no_target", unequal_exit("deliver to nonexistent should exit 1", 2, 1)},
         {"native_deliver_with_both_args_backward_compat", unequal_exit("deliver with both args should exit 0", 2, 0)},
         {"native_poll_and_deliver", "deliver should confirm SENT:p2ptest, got: Usage: kiv deliver <receiver>\n"},
         {"native_spool_fallback", unequal_exit("", 2, 0)},
     }},
    {"missing_perch_delivery_exits_0",
     {{"native_deliver_no_target", unequal_exit("deliver to nonexistent should exit 1", 0, 1)}}},
    {"missing_perch_without_token",
     {{"native_deliver_no_target",
       "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: no such perch\n"}}},
    {"reply_token_without_colon",
     {
         {"native_reply", "reply stderr should contain REPLIED or NO_MESSAGES, got: REPLIED\n"},
         {"native_reply_without_my_id_resolution_error",
          "reply without my_id should show resolution error, got: REPLIED\n"},
     }},
    {"reply_exits_3", {}, "`native_reply` does not examine the exit code of `reply`"},
    {"reply_finds_no_messages", {}, "`native_reply` accepts NO_MESSAGES: in place of REPLIED:"},

    {"poll_output_on_stderr",
     {
         {"deferred_send_does_not_wake_idle_poll", R"(poll must deliver REAL_MESSAGE on normal send; got: "")"},
         {"native_poll_and_deliver", "poll should have received the message, got stdout: "},
         {"native_spool_fallback", "poll should have received the spooled message, got stdout: "},
     }},
    {"spooled_message_lost",
     {{"native_spool_fallback", "poll should have received the spooled message, got stdout: "}}},
    {"spooled_message_shows_sender_only",
     {},
     "`native_spool_fallback` accepts the sender's reply-to marker in place of the body"},
    {"poll_floods_stderr", {}, "a poller's standard error is drained while it runs, so the poller never blocks on it"},
    {"poll_never_returns",
     {
         {"deferred_send_does_not_wake_idle_poll", R"(normal send did not wake poll within 2 s; captured stdout: "")"},
         {"native_poll_and_deliver", "deliver should confirm SENT:p2ptest, got: kiv: the poller never answered\n"},
     }},

    {"deferred_send_wakes_poller",
     {{"deferred_send_does_not_wake_idle_poll",
       R"(poll child exited early after deferred send (status: exit status: 0); stdout captured: "DEFERRED_NOTICE\n")"}}},
    {"deferred_message_shown_early",
     {{"deferred_send_does_not_wake_idle_poll",
       R"(deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "DEFERRED_NOTICE\n")"}}},
    {"poll_never_wakes",
     {{"deferred_send_does_not_wake_idle_poll",
       R"(normal send did not wake poll within 2 s; captured stdout: "\u{1b}[2mwaiting for \"parent\"\u{1b}[0m\tcafe\u{301} \u{e000} · C:\\kiv\n")"}}},
    {"poll_exits_2", {{"deferred_send_does_not_wake_idle_poll", "poll should exit successfully; got: exit status: 2"}}},
    {"poll_killed_after_wake",
     {{"deferred_send_does_not_wake_idle_poll",
       "poll should exit successfully; got: " + std::string(kKilledPollerStatus)}}},
    {"poll_drops_deferred",
     {{"deferred_send_does_not_wake_idle_poll",
       R"(on wake, poll should drain all messages incl. deferred; got: "REAL_MESSAGE\n")"}}},
    {"poll_drops_real",
     {{"deferred_send_does_not_wake_idle_poll",
       R"(poll must deliver REAL_MESSAGE on normal send; got: "DEFERRED_NOTICE\n")"}}},
    {"poll_lines_decorated", {}, "tokens are substrings: line endings and characters around them do not hide them"},
    {"deferred_send_rejected",
     {{"deferred_send_does_not_wake_idle_poll",
       unequal_exit("kiv send --deferred should exit 0; stderr: error: unexpected argument '--deferred'\n", 2, 0)}}},
    {"send_exits_1",
     {{"deferred_send_does_not_wake_idle_poll",
       unequal_exit("kiv send (normal) should exit 0; stderr: kiv: warning: the live registry could not be updated\n",
                    1, 0)}}},

    {"resolution_exits_2",
     {
         {"native_deliver_without_from_arg_resolution_error",
          unequal_exit("deliver without from should exit 1 when resolution fails", 2, 1)},
         {"native_live_psyche_download_without_self_id_resolution_error",
          unequal_exit("psyche-download without self_id should exit 1 when resolution fails", 2, 1)},
         {"native_live_signoff_with_true_as_first_arg",
          unequal_exit("signoff true should exit 1 when resolution fails", 2, 1)},
         {"native_reboot_without_id_resolution_error",
          unequal_exit("reboot without id should exit 1 when resolution fails", 2, 1)},
         {"native_reply_without_my_id_resolution_error",
          unequal_exit("reply without my_id should exit 1 when resolution fails", 2, 1)},
         {"native_send_without_from_resolution_error",
          unequal_exit("send without from should exit 1 when resolution fails", 2, 1)},
     }},
    {"resolution_message_in_lower_case",
     resolution_missing("could not determine your perch; name it, e.g. kiv send <receiver> <your id>\n")},
    {"deliver_without_hint",
     {{"native_deliver_without_from_arg_resolution_error",
       "error should contain command hint, got: Could not determine your perch\n"}}},
    {"usage_beside_resolution",
     {
         {"native_live_commune_with_explicit_id",
          "commune with explicit id should not produce usage error, got: " + kUsageBesideResolution},
         {"native_live_commune_without_self_id_resolution_error",
          "commune without self_id should not produce usage error, got: " + kUsageBesideResolution},
         {"native_live_psyche_download_without_self_id_resolution_error",
          "psyche-download without self_id should not produce usage error, got: " + kUsageBesideResolution},
         {"native_live_signoff_with_true_as_first_arg",
          "signoff true should not produce usage error, got: " + kUsageBesideResolution},
     }},
    {"commune_usage_in_lower_case",
     {{"native_live_commune_without_self_id_resolution_error",
       "commune without self_id should not produce usage error, got: usage: kiv live commune <id>\n"}}},
};

}  // namespace

// A view over the constexpr array, valid for the whole run.
std::span<const std::string_view> case_names() { return kCaseNames; }

// A view over the namespace-scope vector, which is never modified, so the view stays valid.
std::span<const FaultExpectation> fault_expectations() { return kExpectations; }

// The fault-free entry has an empty name and is shown as kNoFault; every other entry is shown by
// its fault name.
std::string_view display_name(const FaultExpectation& expectation) {
  return expectation.fault.empty() ? kNoFault : expectation.fault;
}

// Collects every message listed for case_name under this fault, in table order; the result is
// empty when the fault leaves that case passing.
std::vector<std::string> expected_failures(const FaultExpectation& expectation, std::string_view case_name) {
  std::vector<std::string> messages;
  for (const ExpectedFailure& failure : expectation.failures) {
    // Names are compared exactly, so a misspelled case name matches nothing and yields no message.
    if (failure.case_name == case_name) messages.push_back(failure.message);
  }
  return messages;
}

}  // namespace native_kiv::selftest
