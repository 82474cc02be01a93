#include "poll_and_spool.h"

#include "support/background_poller.h"
#include "support/case_context.h"
#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <chrono>
#include <thread>

namespace native_kiv::scenarios {

using namespace support;

void native_poll_and_deliver() {
  SandboxHome home = setup_home();
  // No other case starts a tool while the poller gets ready.
  const ToolStarts::Window getting_ready = hold_other_tool_starts_for(kPollReadyPause);
  BackgroundPoller poller = start_poller(home, {"poll", "p2ptest", "--setup", "--once"}, "failed to spawn poll");
  // The poller sets the identity up itself and is ready within this pause.
  std::this_thread::sleep_for(kPollReadyPause);
  poller.note_if_not_ready(home.path() / ".vsk" / "kivery" / "p2ptest" / "ready", "deliver", kPollReadyPause);
  RunResult deliver = run_to_completion(
      kiv_cmd(home).arg("deliver").arg("p2ptest").arg("sender").stdin_bytes("hello via tcp\n"), "deliver failed");
  check_contains(decode(deliver.err), "SENT:p2ptest", "deliver should confirm SENT:p2ptest, got: ");
  RunResult polled = std::move(poller).collect("failed to wait for poll");
  check_contains(decode(polled.out), "hello via tcp", "poll should have received the message, got stdout: ");
}

void native_spool_fallback() {
  SandboxHome home = setup_home();
  run_to_completion(kiv_cmd(home).arg("setup").arg("spooltest"), "setup spooltest failed");
  RunResult deliver =
      run_to_completion(kiv_cmd(home).arg("deliver").arg("spooltest").arg("sender2").stdin_bytes("spooled message\n"),
                        "deliver to spooltest failed");
  check_exit_code(deliver, 0);
  // Started only now, so the message can only come from the tool's store.
  BackgroundPoller poller = start_poller(home, {"poll", "spooltest", "--once"}, "failed to spawn poll for spool test");
  RunResult polled = std::move(poller).collect("failed to wait for poll spool");
  check_contains_either(decode(polled.out), "spooled message", "__REPLY_TO__:sender2",
                        "poll should have received the spooled message, got stdout: ");
}

}  // namespace native_kiv::scenarios
