// Which failed cases are read as a poller not ready within its window: on
// transcripts as the suite prints them, shaped after real runs of a tool whose
// pollers started late.

#include "late_poller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace native_kiv::selftest {
namespace {

// The report of the case native_poll_and_deliver, with the transcript of its
// two runs: `poller` is the background run's outcome line, and `deliver` the
// lines that show the deliver's command line and streams.
std::string poll_and_deliver_report(const std::string& poller, const std::string& deliver) {
  // The background header "[1] (background) ... poll p2ptest --setup --once" gives setup_poll_id
  // the id p2ptest, and the deliver run comes after it as "[2]", which is the order late_poller_in
  // needs. The trailing "---- left in the sandbox home" line is not indented and ends the run, so
  // the indented ".claude" line after it is dropped.
  return "[ RUN      ] native_kiv.native_poll_and_deliver\n"
         "/src/suite/scenarios/poll_and_spool.cpp:23: Failure\n"
         "Failed\n"
         "deliver should confirm SENT:p2ptest, got: kiv: NO_PERCH:p2ptest (no perch named 'p2ptest'; create it "
         "with: kiv setup p2ptest)\n"
         "\n"
         "---- what the tool did in this case (2 runs) ----\n"
         "[1] (background) Z:/build/windows/suite/selftest/faulty_kiv.exe poll p2ptest --setup --once\n"
         "    environment: HOME=/tmp/h USERPROFILE=/tmp/h VSK_HOME=/tmp/h/.vsk\n"
         "    stdin: inherited\n"
         "    " +
         poller +
         "\n"
         "    stdout: 0 bytes\n"
         "    stderr: 0 bytes\n" +
         deliver +
         "---- left in the sandbox home /tmp/h (3 entries) ----\n"
         "    \".claude\" directory (laid out by the suite)\n"
         "[  FAILED  ] native_kiv.native_poll_and_deliver (0 ms)\n";
}

// late_poller_in only checks that the outcome begins with "still running". The rest of the line is
// copied into the reason word for word, as SaysWhatTheRecordShows expects.
const std::string kLetGo = "still running when the case let it go, 505.3 ms after its start";

// Builds a foreground "[2]" run. `out` and `err` follow the "stdout: " and "stderr: " prefixes,
// which send them to the run's out and err, and `outcome` takes the line that is neither those nor
// environment or stdin.
std::string deliver_run(const std::string& command, const std::string& outcome, const std::string& out,
                        const std::string& err) {
  return "[2] Z:/build/windows/suite/selftest/faulty_kiv.exe " + command +
         "\n"
         "    environment: HOME=/tmp/h USERPROFILE=/tmp/h VSK_HOME=/tmp/h/.vsk\n"
         "    stdin: 14 bytes \"hello via tcp\\n\"\n"
         "    " +
         outcome + "\n    stdout: " + out + "\n    stderr: " + err + "\n";
}

// The token is NO_PERCH:p2ptest followed by a space. A space is not an id character, so
// says_no_perch accepts it for p2ptest.
const std::string kNoPerch =
    "84 bytes \"kiv: NO_PERCH:p2ptest (no perch named 'p2ptest'; create it with: kiv setup p2ptest)\\n\"";

const std::string kLateDeliver = poll_and_deliver_report(
    kLetGo, deliver_run("deliver p2ptest sender", "exit code 1 after 1353.0 ms", "0 bytes", kNoPerch));

// A second case written out in full. Its poller printed READY:parent and its outcome goes on to
// "then killed by signal 9", yet it still counts as late, since only the outcome's prefix and the
// send's NO_PERCH token are checked. The "  left:" lines are indented two spaces and come before
// any run header, so they are ignored.
const std::string kLateDeferredSend =
    "[ RUN      ] native_kiv.deferred_send_does_not_wake_idle_poll\n"
    "/src/suite/scenarios/deferred_send.cpp:51: Failure\n"
    "Failed\n"
    "assertion `left == right` failed: kiv send --deferred should exit 0; stderr: kiv: NO_PERCH:parent (no perch "
    "named 'parent'; create it with: kiv setup parent)\n"
    "\n"
    "  left: 1\n"
    " right: 0\n"
    "---- what the tool did in this case (2 runs) ----\n"
    "[1] (background) /build/default/suite/selftest/faulty_kiv poll parent --setup --once\n"
    "    environment: HOME=/tmp/h USERPROFILE=/tmp/h VSK_HOME=/tmp/h/.vsk\n"
    "    stdin: inherited\n"
    "    still running when the case ended it, 507.5 ms after its start, having printed 0 bytes to standard output "
    "by then; then killed by signal 9 (exit code -1)\n"
    "    stdout: 0 bytes\n"
    "    stderr: 8 bytes \"READY:parent\\n\"\n"
    "[2] /build/default/suite/selftest/faulty_kiv send parent notifier --deferred\n"
    "    environment: HOME=/tmp/h USERPROFILE=/tmp/h VSK_HOME=/tmp/h/.vsk\n"
    "    stdin: 16 bytes \"DEFERRED_NOTICE\\n\"\n"
    "    exit code 1 after 4.3 ms\n"
    "    stdout: 0 bytes\n"
    "    stderr: 81 bytes \"kiv: NO_PERCH:parent (no perch named 'parent'; create it with: kiv setup parent)\\n\"\n"
    "[  FAILED  ] native_kiv.deferred_send_does_not_wake_idle_poll (509 ms)\n";

// Puts '\r' before every '\n'. The WindowsLineEnds row expects CRLF transcripts to be read as late
// all the same.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One row. `name` becomes the test's name suffix, so it must point to storage that outlives the
// suite, such as a literal. `late` says whether late_poller_in should give a reason.
struct Record {
  const char* name;
  std::string report;
  bool late;
};

class LatePoller : public testing::TestWithParam<Record> {};

// Only whether a reason is present is compared. On a mismatch the stream shows the reason that was
// wrongly found, or "(no reason)".
TEST_P(LatePoller, IsToldFromEveryOtherFailure) {
  const std::optional<std::string> reason = late_poller_in(GetParam().report);
  EXPECT_EQ(reason.has_value(), GetParam().late) << reason.value_or("(no reason)");
}

// Each false row takes part of the pattern away. The poller ended by itself; the send shows no
// NO_PERCH; the id only shares a prefix (p2ptest2), so the words miss and the token runs on; the
// send names another id; the poller has no --setup; the send comes before the poller, and the
// search only looks after it; or there is no transcript, only the token in the failure text.
INSTANTIATE_TEST_SUITE_P(
    Records, LatePoller,
    testing::Values(
        Record{"DeliverFoundNoPerch", kLateDeliver, true}, Record{"DeferredSendFoundNoPerch", kLateDeferredSend, true},
        Record{"WindowsLineEnds", with_crlf(kLateDeliver), true},
        Record{"TokenRoutedToStandardOutput",
               poll_and_deliver_report(kLetGo, deliver_run("deliver p2ptest sender", "exit code 1 after 9.0 ms",
                                                           kNoPerch, "0 bytes")),
               true},
        // A poller that ended by itself did not merely start late.
        Record{"PollerHadEndedByItself",
               poll_and_deliver_report("exit code 1, seen 40.0 ms after its start",
                                       deliver_run("deliver p2ptest sender", "exit code 1 after 4.6 ms", "0 bytes",
                                                   kNoPerch)),
               false},
        Record{"SendFailedOtherwise",
               poll_and_deliver_report(kLetGo, deliver_run("deliver p2ptest sender", "exit code 2 after 4.6 ms",
                                                           "0 bytes", "13 bytes \"SENT:p2ptest\\n\"")),
               false},
        Record{"NoPerchOfAnotherIdBeginningTheSame",
               poll_and_deliver_report(kLetGo, deliver_run("deliver p2ptest2 sender", "exit code 1 after 4.6 ms",
                                                           "0 bytes", "23 bytes \"kiv: NO_PERCH:p2ptest2\\n\"")),
               false},
        Record{"SendNamingAnotherId",
               poll_and_deliver_report(kLetGo, deliver_run("deliver nosuchid sender", "exit code 1 after 4.6 ms",
                                                           "0 bytes", kNoPerch)),
               false},
        Record{"PollerWithoutSetup",
               std::string("[1] (background) /b/faulty_kiv poll p2ptest --once\n    stdin: inherited\n    ") + kLetGo +
                   "\n    stdout: 0 bytes\n    stderr: 0 bytes\n" +
                   deliver_run("deliver p2ptest sender", "exit code 1 after 4.6 ms", "0 bytes", kNoPerch),
               false},
        Record{"NoPerchBeforeThePollerStarted",
               deliver_run("deliver p2ptest sender", "exit code 1 after 4.6 ms", "0 bytes", kNoPerch) +
                   "[3] (background) /b/faulty_kiv poll p2ptest --setup --once\n    stdin: inherited\n    " + kLetGo +
                   "\n    stdout: 0 bytes\n    stderr: 0 bytes\n",
               false},
        Record{"NoRecord",
               "[ RUN      ] native_kiv.native_poll_and_deliver\ndeliver should confirm SENT:p2ptest, got: kiv: "
               "NO_PERCH:p2ptest\n[  FAILED  ] native_kiv.native_poll_and_deliver (0 ms)\n",
               false}),
    [](const testing::TestParamInfo<Record>& record) { return std::string(record.param.name); });

// The reason joins the poller's words after its path, the send's words after its path, the id
// twice, and the poller's outcome, stdout and stderr lines, keeping their "stdout: " and "stderr:
// " prefixes.
TEST(LatePoller, SaysWhatTheRecordShows) {
  EXPECT_EQ(late_poller_in(kLateDeliver),
            "its background poller (poll p2ptest --setup --once) was not ready within its window: `deliver p2ptest "
            "sender` found no perch p2ptest (NO_PERCH:p2ptest); the poller, still running when the case let it go, "
            "505.3 ms after its start, stdout: 0 bytes, stderr: 0 bytes");
}

TEST(LatePoller, ARowIsRunAgainOnlyWhenEveryCaseThatEndedOtherwiseShowsOne) {
  const CaseEndedOtherwise deliver{"native_poll_and_deliver", kLateDeliver};
  const CaseEndedOtherwise deferred{"deferred_send_does_not_wake_idle_poll", kLateDeferredSend};
  // A failure with no transcript at all, so late_poller_in gives nullopt for it.
  const CaseEndedOtherwise other{
      "native_deliver", "[ RUN      ] native_kiv.native_deliver\nFailed\n[  FAILED  ] native_kiv.native_deliver\n"};

  const std::vector<CaseEndedOtherwise> both_late{deliver, deferred};
  const std::optional<std::string> reason = late_poller_reason(both_late);
  ASSERT_TRUE(reason.has_value());
  // Reasons are joined in the order the cases are given: "case " before the first, "; case "
  // before each later one.
  EXPECT_TRUE(reason->starts_with("case native_poll_and_deliver: its background poller (poll p2ptest"));
  EXPECT_NE(reason->find("; case deferred_send_does_not_wake_idle_poll: its background poller (poll parent"),
            std::string::npos)
      << *reason;

  // One case that is not late turns the whole answer into nullopt, whether it comes first or last.
  EXPECT_EQ(late_poller_reason(std::vector<CaseEndedOtherwise>{deliver, other}), std::nullopt);
  EXPECT_EQ(late_poller_reason(std::vector<CaseEndedOtherwise>{other, deliver}), std::nullopt);
  // An empty list is not a reason to run the row again.
  EXPECT_EQ(late_poller_reason(std::vector<CaseEndedOtherwise>{}), std::nullopt);
}

}  // namespace
}  // namespace native_kiv::selftest
