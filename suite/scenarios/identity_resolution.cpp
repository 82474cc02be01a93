/*
 * Runs commands that act for the caller with KIV_SESSION_ID removed from the environment, so the
 * tool cannot take the caller's identity from a session. Every case goes through
 * run_without_session_id. It builds the command from a ResolutionCase, sets an agent up first and
 * stops it afterwards when one is named, then checks the exit code and the tokens on decoded
 * standard error. Most cases require exit 1 and the resolution-failure text. The two commune cases
 * only forbid usage text, so they pass whatever the exit code.
 */
#include "identity_resolution.h"

#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::scenarios {

using namespace support;

namespace {

// Required on standard error by six cases, so a change here changes every one of them.
constexpr std::string_view kResolutionFailure = "Could not determine your perch";

// A token on standard error and the text the case fails with about it.
struct TokenCheck {
  std::string_view token;
  std::string_view text;
};

// One case; a field left at its default switches its step off, so a case without exit_one_text
// leaves the exit code unchecked and one without agent sets nothing up and stops nothing.
struct ResolutionCase {
  // The agent set up before, and stopped after, the command under test.
  std::optional<std::string_view> agent = std::nullopt;
  // Arguments after the tool name, in order.
  std::vector<std::string_view> command = {};
  // Bytes for standard input; when absent, stdin_bytes is not called.
  std::optional<std::string_view> input = std::nullopt;
  std::string_view start_step_text = {};
  // Text of the exit-code check, where exit code 1 is required.
  std::optional<std::string_view> exit_one_text = std::nullopt;
  // Tokens that must appear on standard error, each checked on its own with its own failure text.
  std::vector<TokenCheck> required = {};
  // Tokens that must not appear; both lists may be empty, and a case with neither list and no exit
  // text checks only that the run could be carried out.
  std::vector<TokenCheck> forbidden = {};
};

void run_without_session_id(const ResolutionCase& scenario) {
  SandboxHome home = setup_home();
  if (scenario.agent) {
    run_to_completion(kiv_cmd(home).arg("setup").arg(std::string(*scenario.agent)), "setup failed");
  }

  ToolCommand command = kiv_cmd(home);
  // Each argument is copied into a std::string before it is added.
  for (std::string_view argument : scenario.command) command.arg(std::string(argument));
  // Whatever session launched the suite must not lend the tool an identity.
  command.env_remove("KIV_SESSION_ID");
  if (scenario.input) command.stdin_bytes(std::string(*scenario.input));
  RunResult run = run_to_completion(command, scenario.start_step_text);

  if (scenario.exit_one_text) check_exit_code(run, 1, *scenario.exit_one_text);
  // Decoded once and shared by all the token checks below.
  const std::string err = decode(run.err);
  for (const TokenCheck& check : scenario.required) check_contains(err, check.token, check.text);
  for (const TokenCheck& check : scenario.forbidden) check_not_contains(err, check.token, check.text);

  // Only an agent that was set up is stopped; the stop's result is not judged.
  if (scenario.agent) discarded_run(kiv_cmd(home).arg("stop").arg(std::string(*scenario.agent)));
}

}  // namespace

// Sets targetid up so that the receiver has a perch and only the sender is left to be resolved;
// besides the resolution text, the error must carry the "kiv send" hint.
void native_deliver_without_from_arg_resolution_error() {
  run_without_session_id({
      .agent = "targetid",
      .command = {"deliver", "targetid"},
      .input = "test message\n",
      .start_step_text = "deliver without from failed",
      .exit_one_text = "deliver without from should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "deliver without from stderr should contain resolution error, got: "},
                   {"kiv send", "error should contain command hint, got: "}},
  });
}

// No agent is set up, and nothing is checked about sometarget; only the resolution failure and its
// exit code are judged.
void native_reply_without_my_id_resolution_error() {
  run_without_session_id({
      .command = {"reply", "sometarget"},
      .input = "reply body\n",
      .start_step_text = "reply without my_id failed",
      .exit_one_text = "reply without my_id should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "reply without my_id should show resolution error, got: "}},
  });
}

void native_send_without_from_resolution_error() {
  run_without_session_id({
      .command = {"send", "sometarget"},
      .input = "send body\n",
      .start_step_text = "send without from failed",
      .exit_one_text = "send without from should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "send without from should show resolution error, got: "}},
  });
}

// reboot is run with no further argument and no standard input.
void native_reboot_without_id_resolution_error() {
  run_without_session_id({
      .command = {"reboot"},
      .start_step_text = "reboot without id failed",
      .exit_one_text = "reboot without id should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "reboot without id should show resolution error, got: "}},
  });
}

// No exit-code check and no required token: both capitalisations of usage text are forbidden,
// listed as separate tokens that share one failure text.
void native_live_commune_without_self_id_resolution_error() {
  constexpr std::string_view kUsageText = "commune without self_id should not produce usage error, got: ";
  run_without_session_id({
      .command = {"live", "commune", "hello"},
      .input = "world",
      .start_step_text = "commune without self_id failed",
      .forbidden = {{"Usage:", kUsageText}, {"usage:", kUsageText}},
  });
}

// communer is set up and named explicitly; only "Usage:" is forbidden, nothing is required and the
// exit code is not checked.
void native_live_commune_with_explicit_id() {
  run_without_session_id({
      .agent = "communer",
      .command = {"live", "commune", "communer"},
      .input = "my commune message",
      .start_step_text = "commune with explicit id failed",
      .forbidden = {{"Usage:", "commune with explicit id should not produce usage error, got: "}},
  });
}

// Has both lists: resolution must fail with exit 1, and no usage text may appear beside it.
void native_live_psyche_download_without_self_id_resolution_error() {
  run_without_session_id({
      .command = {"live", "psyche-download"},
      .start_step_text = "psyche-download without self_id failed",
      .exit_one_text = "psyche-download without self_id should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "psyche-download without self_id should show resolution error, got: "}},
      .forbidden = {{"Usage:", "psyche-download without self_id should not produce usage error, got: "}},
  });
}

void native_live_signoff_with_true_as_first_arg() {
  // A leading "true" must be taken as an argument, leaving the caller still to be resolved.
  run_without_session_id({
      .command = {"live", "signoff", "true"},
      .start_step_text = "signoff true failed",
      .exit_one_text = "signoff true should exit 1 when resolution fails",
      .required = {{kResolutionFailure, "signoff true should attempt resolution and show error, got: "}},
      .forbidden = {{"Usage:", "signoff true should not produce usage error, got: "}},
  });
}

}  // namespace native_kiv::scenarios
