// The suite program run as a person runs it, without options or with
// GoogleTest's: its selected cases run side by side, each on a thread of its
// own, and every report and option must come out as GoogleTest's would for
// cases run one after another. Against the bundled tool, or a tool with one
// fault injected whose effect the test counts on: a setup that hangs for
// ever (a run that started that case would never end), status tokens on the
// wrong stream (most cases fail), a poller that never ends (cases that wait
// for it without a limit).

#include "faulty_suite_run.h"
#include "json_report_text.h"
#include "observed_suite.h"
#include "printed_report.h"
#include "process/process.h"
#include "support/temporary_directory.h"
#include "support/whole_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {
namespace {

constexpr std::string_view kEveryCase = "*";
constexpr std::string_view kTwoQuickCases = "native_kiv.native_list_empty:native_kiv.native_stop_all";
// Most cases fail under it (see docs/fault-coverage.md), the first of them
// not first in the table.
constexpr std::string_view kManyCasesFail = "status_tokens_on_stdout";
constexpr std::string_view kSetupHangs = "setup_hangs";

// The mark of a run, whose processes are ended when the test ends however
// it ends: a test that stops at a failed assertion leaves none behind.
class RunMark {
 public:
  RunMark() = default;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark() { kill_marked(value_); }
  operator const std::string&() const noexcept { return value_; }

 private:
  std::string value_ = fresh_mark();
};

// The value of the attribute `name` in the XML element that `element` starts.
std::optional<std::string> attribute(std::string_view element, std::string_view name) {
  const std::string start = " " + std::string(name) + "=\"";
  const std::size_t at = element.substr(0, element.find('>')).find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t value = at + start.size();
  return std::string(element.substr(value, element.find('"', value) - value));
}

// A test as GoogleTest's XML report gives it.
struct XmlTest {
  std::string name;
  // Its time, as GoogleTest's report has it, in seconds.
  std::string time;
  // The value of its case_duration property, if it has one.
  std::optional<std::string> duration;
};

// Each test of GoogleTest's XML report.
std::vector<XmlTest> xml_report(const std::filesystem::path& path) {
  const std::string xml = support::read_whole_file(path);
  std::vector<XmlTest> cases;
  constexpr std::string_view kTestcase = "<testcase ";
  for (std::size_t at = xml.find(kTestcase); at != std::string::npos;) {
    const std::size_t next = xml.find(kTestcase, at + 1);
    const std::string_view element = std::string_view(xml).substr(at, next - at);
    std::optional<std::string> duration;
    constexpr std::string_view kProperty = "<property name=\"case_duration\"";
    if (const std::size_t property = element.find(kProperty); property != std::string_view::npos) {
      duration = attribute(element.substr(property), "value");
    }
    cases.push_back({attribute(element, "name").value_or(""), attribute(element, "time").value_or(""), duration});
    at = next;
  }
  return cases;
}

bool is_seconds(const std::string& text) {
  std::istringstream in(text);
  double seconds = -1;
  return (in >> seconds) && in.eof() && seconds >= 0;
}

// The cases the suite lists, in its order; listing runs none.
std::vector<std::string> listed_cases() {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const RunMark mark;
  FaultySuiteRun listing(kBundledUnchanged, kEveryCase, temporary.path(), mark, {"--gtest_list_tests"});
  listing.wait();
  std::vector<std::string> names;
  for (const std::string& line : lines_of(listing.out().text())) {
    if (line.starts_with("  ")) names.push_back(line.substr(2));
  }
  return names;
}

// The sandbox homes a transcript names ("HOME=<path>" in each run's environment).
std::set<std::string> homes_named_in(std::string_view report) {
  std::set<std::string> homes;
  constexpr std::string_view kHome = " HOME=";
  for (std::size_t at = report.find(kHome); at != std::string_view::npos; at = report.find(kHome, at + 1)) {
    const std::size_t start = at + kHome.size();
    homes.insert(std::string(report.substr(start, report.find_first_of(" \n", start) - start)));
  }
  return homes;
}

// What a finished run must leave: nothing in its temporary directory, no
// process of its own, no sanitizer's report.
void expect_a_clean_end(const FaultySuiteRun& suite, const std::filesystem::path& temporary, const std::string& mark) {
  EXPECT_EQ(suite.err().text().find("Sanitizer"), std::string::npos) << suite.err().text();
  EXPECT_EQ(wait_for_none_marked(mark), std::vector<MarkedProcess>{}) << "processes of the run outlived it";
  EXPECT_EQ(entries_of(temporary), std::vector<std::string>{}) << "left in the temporary directory";
}

TEST(PlainRun, ReportsEveryCaseInTableOrderWithItsOwnDurationInTheXmlReport) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const support::TemporaryDirectory reports("native_kiv_selftest.");
  const RunMark mark;
  const std::filesystem::path report = reports.path() / "report.xml";
  FaultySuiteRun suite(kBundledUnchanged, kEveryCase, temporary.path(), mark,
                       {"--gtest_output=xml:" + report.string()});
  const process::ExitStatus status = suite.wait();
  EXPECT_TRUE(status.success()) << suite.out().text() << suite.err().text();

  const auto reported = xml_report(report);
  const std::vector<std::string> lines = lines_of(suite.out().text());
  std::vector<std::string> names;
  for (const auto& [name, time, duration] : reported) {
    names.push_back(name);
    ASSERT_TRUE(duration.has_value()) << name << " has no case_duration";
    EXPECT_TRUE(is_seconds(*duration)) << name << ": " << *duration;
    // Its pauses alone take two seconds, whatever the tool does.
    if (name == "deferred_send_does_not_wake_idle_poll") {
      EXPECT_GE(std::stod(*duration), 2.0);
    }
    // The test's own time is its case's, as a run of one case after another
    // would give it, not the wait for its report; and so is the console's.
    ASSERT_TRUE(is_seconds(time)) << name << ": " << time;
    EXPECT_NEAR(std::stod(time), std::stod(*duration), 0.002) << name;
    const std::string verdict = "[       OK ] native_kiv." + name + " (";
    const auto shown = std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(verdict); });
    ASSERT_NE(shown, lines.end()) << name;
    EXPECT_EQ(shown->substr(verdict.size()), std::to_string(std::lround(std::stod(time) * 1000)) + " ms)") << name;
  }
  EXPECT_EQ(names, listed_cases());
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(PlainRun, CasesFailingTogetherEachReportTheirOwnMessageAndRecordWhole) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const support::TemporaryDirectory reports("native_kiv_selftest.");
  const RunMark mark;
  const std::filesystem::path report = reports.path() / "report.json";
  FaultySuiteRun suite(kManyCasesFail, kEveryCase, temporary.path(), mark, {"--gtest_output=json:" + report.string()});
  EXPECT_EQ(suite.wait().code, 1);
  const std::vector<std::string> lines = lines_of(suite.out().text());

  std::set<std::string> homes_seen;
  int failed = 0;
  for (const ReportedTest& reported : read_json_report(report)) {
    const std::string shown = report_of(lines, reported.name);
    ASSERT_FALSE(shown.empty()) << "no whole report of " << reported.name << " in:\n" << suite.out().text();
    if (reported.failures.empty()) continue;
    ++failed;
    ASSERT_EQ(reported.failures.size(), 1U) << reported.name;
    // "<file>:<line>\n<message>" in the report; "<file>:<line>: Failure\n<message>" on the way.
    const std::string& failure = reported.failures.front();
    const std::string message = failure.substr(failure.find('\n') + 1);
    EXPECT_NE(shown.find(message), std::string::npos) << reported.name << ":\n" << shown;
    // Where the check stands, as every checkout of the repository has it,
    // whichever tree or cache compiled it.
    EXPECT_TRUE(failure.starts_with("suite/scenarios/")) << reported.name << ": " << failure;
    EXPECT_NE(shown.find("\n" + failure.substr(0, failure.find('\n')) + ": Failure\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("---- what the tool did in this case"), std::string::npos) << shown;
    // The transcript of the case's own tool runs: all in one home, which no
    // other case's transcript names.
    const std::set<std::string> homes = homes_named_in(shown);
    EXPECT_EQ(homes.size(), 1U) << shown;
    for (const std::string& home : homes) EXPECT_TRUE(homes_seen.insert(home).second) << home << " in two records";
  }
  EXPECT_GE(failed, 2);
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(HungCases, EachIsNamedWhileTheOtherWaitsBesideIt) {
  // Each waits without a limit for a poller that never ends: one after the
  // other, the second would never start.
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const RunMark mark;
  // A case after them passes meanwhile, its report held back behind theirs.
  FaultySuiteRun suite("poll_lingers_after_handing_out",
                       "native_kiv.native_poll_and_deliver:native_kiv.native_spool_fallback:native_kiv.native_stop_all",
                       temporary.path(), mark);
  for (const std::string_view name : {"native_poll_and_deliver", "native_spool_fallback"}) {
    EXPECT_TRUE(suite.err().shows("native_kiv: case " + std::string(name) + " is still waiting for pid "))
        << suite.err().text();
  }
  // The report open meanwhile is the first one's: the other's notice, due
  // first, waits until the first is named itself, and so is never shown
  // inside a report as if it were that case's.
  const std::string notices = suite.err().text();
  EXPECT_LT(notices.find("native_kiv: case native_poll_and_deliver is still waiting"),
            notices.find("native_kiv: case native_spool_fallback is still waiting"))
      << notices;
  if (!suite.interrupt(Interruption::user)) {
    GTEST_SKIP() << "this system cannot interrupt a program by " << name_of(Interruption::user);
  }
  const process::ExitStatus status = suite.wait();
  EXPECT_TRUE(ended_by(status, Interruption::user)) << "exit code " << status.code << ", signal " << status.signal;
  for (const std::string_view name : {"native_poll_and_deliver", "native_spool_fallback"}) {
    EXPECT_NE(suite.err().text().find("native_kiv: case " + std::string(name) +
                                      " was still running when the run was interrupted by "),
              std::string::npos)
        << suite.err().text();
  }
  EXPECT_NE(suite.err().text().find("native_kiv: case native_stop_all had ended, and was not yet reported, when the "
                                    "run was interrupted by " +
                                    std::string(name_of(Interruption::user)) + "; it passed\n"),
            std::string::npos)
      << suite.err().text();
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(Options, AFilterStartsOnlyTheCasesItSelects) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const RunMark mark;
  // Had the hanging native_setup been started as well, the run would wait for it for ever.
  FaultySuiteRun suite(kSetupHangs, kTwoQuickCases, temporary.path(), mark);
  const std::optional<process::ExitStatus> status = suite.wait_soon();
  ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << suite.out().text() << suite.err().text();
  EXPECT_TRUE(status->success()) << suite.out().text() << suite.err().text();
  EXPECT_NE(suite.out().text().find("[  PASSED  ] 2 tests."), std::string::npos) << suite.out().text();
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(Options, ListingRunsNoCase) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const RunMark mark;
  FaultySuiteRun suite(kSetupHangs, kEveryCase, temporary.path(), mark, {"--gtest_list_tests"});
  const std::optional<process::ExitStatus> status = suite.wait_soon();
  ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << suite.out().text() << suite.err().text();
  EXPECT_TRUE(status->success()) << suite.err().text();
  EXPECT_EQ(std::ranges::count(lines_of(suite.out().text()), "  native_setup"), 1) << suite.out().text();
  EXPECT_EQ(suite.out().text().find("[ RUN"), std::string::npos) << suite.out().text();
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(Options, EachRepeatRunsTheSelectedCasesAfresh) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const RunMark mark;
  FaultySuiteRun suite(kSetupHangs, kTwoQuickCases, temporary.path(), mark, {"--gtest_repeat=3"});
  const std::optional<process::ExitStatus> status = suite.wait_soon();
  ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << suite.out().text() << suite.err().text();
  EXPECT_TRUE(status->success()) << suite.out().text() << suite.err().text();
  const std::vector<std::string> lines = lines_of(suite.out().text());
  EXPECT_EQ(std::ranges::count(lines, "Repeating all tests (iteration 3) . . ."), 1) << suite.out().text();
  for (const std::string_view name : {"native_list_empty", "native_stop_all"}) {
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [&](const std::string& line) {
                                      return line.starts_with("[       OK ] native_kiv." + std::string(name) + " (");
                                    }),
              3)
        << suite.out().text();
  }
  expect_a_clean_end(suite, temporary.path(), mark);
}

TEST(Options, ShuffledCasesEachReportTheirOwnOutcome) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const support::TemporaryDirectory reports("native_kiv_selftest.");
  const RunMark mark;
  // The same fault, in table order, then shuffled. One after the other: two
  // runs side by side load a slow machine (Windows programs under an
  // emulator, say) past what the deferred-send case's pauses allow a tool.
  FaultySuiteRun in_order(kManyCasesFail, kEveryCase, temporary.path(), mark,
                          {"--gtest_output=json:" + (reports.path() / "in_order.json").string()});
  in_order.wait();
  FaultySuiteRun shuffled(kManyCasesFail, kEveryCase, temporary.path(), mark,
                          {"--gtest_shuffle", "--gtest_random_seed=7",
                           "--gtest_output=json:" + (reports.path() / "shuffled.json").string()});
  shuffled.wait();

  std::vector<std::string> order;
  for (const std::string& line : lines_of(shuffled.out().text())) {
    if (line.starts_with("[ RUN      ] ")) order.push_back(line.substr(line.find('.') + 1));
  }
  std::vector<std::string> table_order = order;
  std::ranges::sort(table_order);
  EXPECT_NE(order, table_order) << "not shuffled";

  std::map<std::string, std::vector<std::string>> expected;
  for (const ReportedTest& reported : read_json_report(reports.path() / "in_order.json")) {
    expected[reported.name] = reported.failures;
  }
  std::map<std::string, std::vector<std::string>> seen;
  for (const ReportedTest& reported : read_json_report(reports.path() / "shuffled.json")) {
    seen[reported.name] = reported.failures;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(expected.size(), table_order.size());
  EXPECT_EQ(in_order.err().text().find("Sanitizer"), std::string::npos) << in_order.err().text();
  expect_a_clean_end(shuffled, temporary.path(), mark);
}

TEST(Options, FailFastReportsNothingAfterTheFirstFailure) {
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const support::TemporaryDirectory reports("native_kiv_selftest.");
  const RunMark mark;
  const std::filesystem::path report = reports.path() / "report.json";
  FaultySuiteRun suite(kManyCasesFail, kEveryCase, temporary.path(), mark,
                       {"--gtest_fail_fast", "--gtest_output=json:" + report.string()});
  EXPECT_EQ(suite.wait().code, 1);

  const std::vector<ReportedTest> reported = read_json_report(report);
  const auto first_failed =
      std::ranges::find_if(reported, [](const ReportedTest& test) { return !test.failures.empty(); });
  ASSERT_NE(first_failed, reported.end());
  ASSERT_NE(first_failed, reported.begin()) << "the fault must let the first case pass";
  for (auto test = reported.begin(); test != reported.end(); ++test) {
    EXPECT_TRUE(test == first_failed || test->failures.empty()) << test->name;
    // Before the first failure, a case whose thread found a failure known
    // already did not begin, and is skipped as well: all begin together,
    // so that is rare.
    if (test > first_failed) {
      EXPECT_EQ(test->result, "SKIPPED") << test->name;
    }
    // Only a case whose outcome was handed on has a duration of its own.
    EXPECT_EQ(test->case_duration.has_value(), test->result == "COMPLETED") << test->name;
  }
  // The cases still running when the failure was reported were ended: their
  // homes are gone, and so are their tools.
  expect_a_clean_end(suite, temporary.path(), mark);
}

// Under these options GoogleTest throws, or stops the program for a
// debugger, where it is told of a failure: then no other case may be
// running, with pollers a program that ends there would leave behind.
TEST(Options, AFailureThatThrowsOrStopsTheProgramLeavesNoProcessAndNoHome) {
  std::vector<std::string> options{"--gtest_throw_on_failure"};
#ifndef _WIN32
  // On Windows a program stopped so waits for a debugger to come.
  options.push_back("--gtest_break_on_failure");
#endif
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    const support::TemporaryDirectory temporary("native_kiv_selftest.");
    const RunMark mark;
    // The first case fails at its deadline, while, side by side, two later
    // ones wait for pollers that never end.
    FaultySuiteRun suite("poll_lingers_after_handing_out", kEveryCase, temporary.path(), mark, {option});
    const std::optional<process::ExitStatus> status = suite.wait_soon();
    ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << suite.out().text() << suite.err().text();
    EXPECT_FALSE(status->success());
    // It ended at the first failure, in its own test: none came after it.
    const std::string out = suite.out().text();
    const std::size_t failure = out.find(": Failure");
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_EQ(out.find("[ RUN      ]", failure), std::string::npos) << out;
    EXPECT_EQ(wait_for_none_marked(mark), std::vector<MarkedProcess>{}) << "processes of the run outlived it";
    // A program ended by a trap keeps its run's lock, which the next run's
    // sweep removes; its homes are gone all the same.
    std::vector<std::string> left = entries_of(temporary.path());
    std::erase_if(left, [](const std::string& name) { return name.ends_with(".lock"); });
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in the temporary directory";
  }
}

TEST(Options, FailFastEndsTheCasesStillRunningAfterTheFirstFailureAndEndsTheRun) {
  // The first case fails at its deadline; two later ones wait for ever for
  // pollers that never end, and are running when the failure is reported.
  const support::TemporaryDirectory temporary("native_kiv_selftest.");
  const support::TemporaryDirectory reports("native_kiv_selftest.");
  const RunMark mark;
  const std::filesystem::path report = reports.path() / "report.xml";
  FaultySuiteRun suite("poll_lingers_after_handing_out", kEveryCase, temporary.path(), mark,
                       {"--gtest_fail_fast", "--gtest_output=xml:" + report.string()});
  const std::optional<process::ExitStatus> status = suite.wait_soon();
  ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << suite.out().text() << suite.err().text();
  EXPECT_EQ(status->code, 1) << suite.out().text() << suite.err().text();
  const std::vector<std::string> lines = lines_of(suite.out().text());
  EXPECT_EQ(std::ranges::count(lines, "[  FAILED  ] native_kiv.deferred_send_does_not_wake_idle_poll"), 1)
      << suite.out().text();
  EXPECT_NE(suite.out().text().find(" 1 FAILED TEST"), std::string::npos) << suite.out().text();
  for (const std::string_view name : {"native_poll_and_deliver", "native_spool_fallback"}) {
    EXPECT_NE(suite.err().text().find("native_kiv: case " + std::string(name) +
                                      " was still running when the iteration ended at its first failure "
                                      "(--gtest_fail_fast); its tools were ended, and it is not judged"),
              std::string::npos)
        << suite.err().text();
  }
  EXPECT_EQ(xml_report(report).size(), listed_cases().size());
  expect_a_clean_end(suite, temporary.path(), mark);
}

}  // namespace
}  // namespace native_kiv::selftest
