#include "sessions.h"

#include "perch_fixture.h"
#include "support/case_failure.h"
#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <filesystem>
#include <string_view>

namespace native_kiv::scenarios {

using namespace support;

namespace {

// A session command in a home without any .vsk tree must still exit cleanly.
void exits_zero_in_empty_home(std::string_view command, std::string_view step_text, std::string_view exit_text) {
  SandboxHome home = setup_home();
  RunResult run = run_to_completion(kiv_cmd(home).arg(std::string(command)), step_text);
  check_exit_code(run, 0, exit_text);
}

}  // namespace

void native_session_resume_empty() {
  exits_zero_in_empty_home("session-resume", "failed to run kiv session-resume", "session-resume empty should exit 0");
}

void native_cleanup_session_empty() {
  exits_zero_in_empty_home("cleanup-session", "failed to run kiv cleanup-session",
                           "cleanup-session empty should exit 0");
}

void native_session_resume_skip_worker() {
  SandboxHome home = setup_home();
  try {
    const std::filesystem::path kivery = home.path() / ".vsk" / "kivery";
    std::filesystem::create_directories(kivery);
    write_perch(kivery, "testbird", "listener");
    write_perch(kivery, "testbird-w1", "working");
  } catch (const std::exception& error) {
    fail_step(kGenericStepText, error);
  }
  RunResult resume =
      run_to_completion(kiv_cmd(home).arg("session-resume").stdin_bytes(""), "failed to run kiv session-resume");
  const std::string out = decode(resume.out);
  // "testbird" is a prefix of the worker's name, so only the second check
  // keeps a listing of the worker alone from passing.
  check_contains(out, "testbird", "session-resume should include normal perch 'testbird', got: ");
  check_not_contains(out, "testbird-w1", "session-resume should NOT include worker perch 'testbird-w1', got: ");
}

}  // namespace native_kiv::scenarios
