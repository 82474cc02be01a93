#include "setup_stop_list.h"

#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <filesystem>

namespace native_kiv::scenarios {

using namespace support;

void native_list_empty() {
  SandboxHome home = setup_home();
  RunResult list = run_to_completion(kiv_cmd(home).arg("list"), "failed to run kiv list");
  check_exit_code(list, 0, "list empty should exit 0");
  require(list.out.empty(), "list empty stdout should be empty");
  check_contains(decode(list.err), "No kivs.", "list_empty stderr should contain 'No kivs.', got: ");
}

void native_setup() {
  SandboxHome home = setup_home();
  RunResult setup = run_to_completion(kiv_cmd(home).arg("setup").arg("testid"), "failed to run kiv setup testid");
  check_exit_code(setup, 0, "setup should exit 0");
  check_contains(decode(setup.err), "READY:testid", "setup stderr should contain 'READY:testid', got: ");
  // Any kind of entry counts, links followed: the marker's presence is the contract.
  std::error_code ignored;
  // The expression text is part of the suite's published failure message,
  // kept verbatim (whatever language it reads like) because tool developers
  // match on it.
  require_expression(std::filesystem::exists(home.path() / ".vsk/kivery/testid/ready", ignored),
                     R"(home.path().join(".vsk/kivery/testid/ready").exists())");
}

void native_stop_nonexistent() {
  SandboxHome home = setup_home();
  RunResult stop = run_to_completion(kiv_cmd(home).arg("stop").arg("nosuchid"), "failed to run kiv stop nosuchid");
  // Stopping an identity that never existed may exit as it likes; only the token counts.
  check_contains(decode(stop.err), "STOPPED:nosuchid",
                 "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ");
}

void native_stop_all() {
  SandboxHome home = setup_home();
  RunResult stop = run_to_completion(kiv_cmd(home).arg("stop").arg("--all"), "failed to run kiv stop --all");
  check_exit_code(stop, 0, "stop --all should exit 0");
  check_contains(decode(stop.err), "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: ");
}

}  // namespace native_kiv::scenarios
