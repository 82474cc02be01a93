/*
 * Fails cases, checks tools' results, and runs a case directly inside a GoogleTest test body.
 * Every check ends the case through fail, which throws CaseFailure. run_case makes a fresh
 * transcript, makes the case current with a CaseScope, and turns whatever escapes into a
 * GoogleTest failure. register_cases gives GoogleTest one test per table entry; each test runs its
 * case and then reaps orphaned children.
 */
#include "cases.h"

#include "suite_run.h"
#include "tool_run.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <system_error>

namespace native_kiv::support {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), where); }

std::string describe(const std::exception& error) {
  // For an error with code 2 this gives "<system message> (os error 2)".
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // "(os error <code>)" is the suite's published form, kept verbatim
    // because tool developers match on it.
    return system->code().message() + " (os error " + std::to_string(system->code().value()) + ")";
  }
  return error.what();
}

void fail_step(std::string_view step_text, const std::exception& error, std::source_location where) {
  fail(std::string(step_text) + ": " + describe(error), where);
}

void check_exit_code(const RunResult& result, int expected, std::optional<std::string_view> text,
                     std::source_location where) {
  if (result.exit_code() == expected) return;
  // The suite's published shape of this failure, kept verbatim because tool
  // developers match on it.
  std::string message = "assertion `left == right` failed";
  // With text "status", an exit code of 1 and an expected 0, the message reads "assertion `left ==
  // right` failed: status\n  left: 1\n right: 0".
  if (text) message.append(": ").append(*text);
  message += "\n  left: " + std::to_string(result.exit_code());
  message += "\n right: " + std::to_string(expected);
  fail(std::move(message), where);
}

void check_contains(std::string_view decoded, std::string_view token, std::string_view text,
                    std::source_location where) {
  // The message is `text` followed directly by the whole decoded output, so `text` carries its own
  // separator.
  if (decoded.find(token) == std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_not_contains(std::string_view decoded, std::string_view token, std::string_view text,
                        std::source_location where) {
  if (decoded.find(token) != std::string_view::npos) fail(std::string(text) + std::string(decoded), where);
}

void check_contains_either(std::string_view decoded, std::string_view first, std::string_view second,
                           std::string_view text, std::source_location where) {
  // Either token is enough; the second is checked only when the first is missing, and the failure
  // message is check_contains's.
  if (decoded.find(first) != std::string_view::npos) return;
  check_contains(decoded, second, text, where);
}

void require(bool condition, std::string_view text, std::source_location where) {
  if (!condition) fail(std::string(text), where);
}

void require_expression(bool condition, std::string_view expression, std::source_location where) {
  if (!condition) fail("assertion failed: " + std::string(expression), where);
}

namespace {

void run_recording(const CaseContext& context, CaseFunction function) {
  // The scope puts back the previous case even when `function` throws, before run_case's handlers
  // run.
  CaseScope scope(context);
  function();
}

}  // namespace

void run_case(std::string_view name, CaseFunction function, std::string_view tool, SuiteRun* run) {
  // The context holds a reference to this transcript, so the transcript must outlive the scope it
  // is passed to.
  Transcript transcript;
  try {
    run_recording(CaseContext{name, transcript, tool, run}, function);
    // A case that returns prints no transcript.
    return;
  } catch (const CaseFailure& failure) {
    // A std::string, not what(): GoogleTest shows a NUL in it as \0, where a
    // C string would end at the first one.
    ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line())) << failure.message();
  } catch (const std::exception& error) {
    // Only a CaseFailure carries a check's location; other exceptions are reported without one.
    ADD_FAILURE() << "case ended by an unexpected exception: " << error.what();
  } catch (...) {
    ADD_FAILURE() << "case ended by an unexpected exception of unknown type";
  }
  // Apart from the failure message, which stays exactly as the check made it.
  if (!transcript.empty()) std::cout << transcript.render() << std::flush;
}

namespace {

class CaseTest : public testing::Test {
 public:
  CaseTest(std::string_view name, CaseFunction function, SuiteRun& run) : name_(name), function_(function), run_(run) {}
  void TestBody() override {
    run_case(name_, function_, run_.tool(), &run_);
    // Runs once run_case has returned, which it does whether the case passed or failed, since
    // run_case catches everything.
    run_.children().reap_orphans();
  }

 private:
  std::string_view name_;
  CaseFunction function_;
  SuiteRun& run_;
};

}  // namespace

void register_cases(std::span<const CaseEntry> cases, SuiteRun& run) {
  for (const CaseEntry& entry : cases) {
    // The factory captures `entry` by reference and CaseTest keeps its name as a view, so the
    // table's entries must stay alive for as long as GoogleTest may make tests.
    testing::RegisterTest(kSuiteName, std::string(entry.name).c_str(), nullptr, nullptr, entry.where.file_name(),
                          static_cast<int>(entry.where.line()),
                          [&entry, &run]() -> testing::Test* { return new CaseTest(entry.name, entry.function, run); });
  }
}

}  // namespace native_kiv::support
