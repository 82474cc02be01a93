#include "deferred_send.h"

#include "support/background_poller.h"
#include "support/case_context.h"
#include "support/case_failure.h"
#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace native_kiv::scenarios {

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kWakeDeadline{2};
constexpr auto kLookInterval = 100ms;

// Looks every interval until the deadline; true once the poller has ended
// successfully, false when the deadline passes first.
bool ends_successfully_before(BackgroundPoller& poller, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<process::ExitStatus> status = poller.try_wait()) {
      if (status->success()) return true;
      fail("poll should exit successfully; got: " + status_form(*status));
    }
    std::this_thread::sleep_for(kLookInterval);
  }
  return false;
}

}  // namespace

void deferred_send_does_not_wake_idle_poll() {
  SandboxHome home = setup_home();
  // No other case starts a tool while the poller gets ready.
  const ToolStarts::Window getting_ready = hold_other_tool_starts_for(kDeferredSendSettlePause);
  BackgroundPoller poller = start_poller(home, {"poll", "parent", "--setup", "--once"}, "failed to spawn poll parent");
  const std::shared_ptr<const SharedText> output = poller.lines();
  require(output != nullptr, "poll stdout missing");

  std::this_thread::sleep_for(kDeferredSendSettlePause);
  poller.note_if_not_ready(home.path() / ".vsk" / "kivery" / "parent" / "ready", "deferred send",
                           kDeferredSendSettlePause);
  RunResult deferred = run_to_completion(
      kiv_cmd(home).arg("send").arg("parent").arg("notifier").arg("--deferred").stdin_bytes("DEFERRED_NOTICE\n"),
      "kiv send --deferred failed");
  check_exit_code(deferred, 0, "kiv send --deferred should exit 0; stderr: " + decode(deferred.err));

  std::this_thread::sleep_for(kDeferredSendQuietPeriod);
  if (std::optional<process::ExitStatus> status = poller.try_wait()) {
    fail("poll child exited early after deferred send (status: " + status_form(*status) +
         "); stdout captured: " + quoted_form(output->snapshot()));
  }
  if (std::string seen = output->snapshot(); seen.find("DEFERRED_NOTICE") != std::string::npos) {
    fail("deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: " + quoted_form(seen));
  }

  RunResult normal = run_to_completion(
      kiv_cmd(home).arg("send").arg("parent").arg("notifier").stdin_bytes("REAL_MESSAGE\n"), "kiv send failed");
  check_exit_code(normal, 0, "kiv send (normal) should exit 0; stderr: " + decode(normal.err));
  // Counted from here: the time the send itself took is not the poller's.
  const auto deadline = std::chrono::steady_clock::now() + kWakeDeadline;
  if (!ends_successfully_before(poller, deadline)) {
    // The missed deadline is the failure, whatever becomes of the poller now.
    poller.end();
    // Its output is not read to the end: the message shows what had arrived
    // by the deadline.
    fail("normal send did not wake poll within " + std::to_string(kWakeDeadline.count()) +
         " s; captured stdout: " + quoted_form(output->snapshot()));
  }

  // Only now is the whole output in: the poller has ended, and its output with it.
  const std::string captured = poller.lines_to_end()->snapshot();
  if (captured.find("REAL_MESSAGE") == std::string::npos) {
    fail("poll must deliver REAL_MESSAGE on normal send; got: " + quoted_form(captured));
  }
  if (captured.find("DEFERRED_NOTICE") == std::string::npos) {
    fail("on wake, poll should drain all messages incl. deferred; got: " + quoted_form(captured));
  }
}

}  // namespace native_kiv::scenarios
