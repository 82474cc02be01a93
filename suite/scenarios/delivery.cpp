/*
 * Runs the tool's deliver and reply commands, each case in a fresh sandbox home, and judges them
 * by exit code and by tokens on decoded standard error. Two cases share
 * deliver_to_set_up_receiver: it sets the receiver up, delivers to it from a sender that was never
 * set up, requires exit 0 and a SENT token, then stops the receiver. The no-target case delivers
 * into an empty home and expects exit 1 with a NO_PERCH token. The reply case sets two agents up
 * and delivers before replying, and its stops go through discarded_run, so their outcome is not
 * judged.
 */
#include "delivery.h"

#include "support/checks.h"
#include "support/message_text.h"
#include "support/sandbox_home.h"
#include "support/tool_run.h"

#include <string>
#include <string_view>

namespace native_kiv::scenarios {

using namespace support;

namespace {

// A delivery from a sender that was never set up to a receiver that was.
struct SetUpDelivery {
  // Identity that is set up, delivered to and stopped, and the first argument of deliver.
  std::string_view receiver;
  // Second argument of deliver; no setup is run for it, so the delivery must work without a perch
  // for the sender.
  std::string_view sender;
  std::string_view body;
  // Texts that run_to_completion fails with when the setup or the deliver run cannot be carried
  // out.
  std::string_view setup_step_text;
  std::string_view deliver_step_text;
  // Text of the exit-code check, which requires 0.
  std::string_view exit_text;
  // Substring required on standard error, and the text its check fails with; the self-test's
  // expected outcomes repeat these texts verbatim, so they must change together.
  std::string_view sent_token;
  std::string_view sent_text;
};

void deliver_to_set_up_receiver(const SetUpDelivery& delivery) {
  SandboxHome home = setup_home();
  // Only that the set-up starts matters; the delivery is what is judged.
  run_to_completion(kiv_cmd(home).arg("setup").arg(std::string(delivery.receiver)), delivery.setup_step_text);
  // The body reaches the tool on standard input, after the receiver and sender arguments.
  RunResult deliver = run_to_completion(kiv_cmd(home)
                                            .arg("deliver")
                                            .arg(std::string(delivery.receiver))
                                            .arg(std::string(delivery.sender))
                                            .stdin_bytes(std::string(delivery.body)),
                                        delivery.deliver_step_text);
  check_exit_code(deliver, 0, delivery.exit_text);
  check_contains(decode(deliver.err), delivery.sent_token, delivery.sent_text);
  // Runs last so that the receiver set up above is stopped; its result is ignored.
  discarded_run(kiv_cmd(home).arg("stop").arg(std::string(delivery.receiver)));
}

}  // namespace

void native_deliver() {
  deliver_to_set_up_receiver({
      .receiver = "recvr",
      .sender = "senderid",
      .body = "hello world\n",
      .setup_step_text = "setup recvr failed",
      .deliver_step_text = "deliver failed",
      .exit_text = "deliver should exit 0",
      .sent_token = "SENT:recvr",
      .sent_text = "deliver stderr should contain 'SENT:recvr', got: ",
  });
}

void native_deliver_with_both_args_backward_compat() {
  deliver_to_set_up_receiver({
      .receiver = "recvbc",
      .sender = "frombc",
      .body = "compat test\n",
      .setup_step_text = "setup failed",
      .deliver_step_text = "deliver with both args failed",
      .exit_text = "deliver with both args should exit 0",
      .sent_token = "SENT:recvbc",
      .sent_text = "deliver with both args should succeed, got: ",
  });
}

// No setup is run, so "nosuchid" has no perch in the fresh home, and deliver must exit 1 and name
// it in a NO_PERCH token.
void native_deliver_no_target() {
  SandboxHome home = setup_home();
  RunResult deliver = run_to_completion(kiv_cmd(home).arg("deliver").arg("nosuchid").arg("fromid").stdin_bytes("msg\n"),
                                        "deliver_no_target failed");
  check_exit_code(deliver, 1, "deliver to nonexistent should exit 1");
  check_contains(decode(deliver.err), "NO_PERCH:nosuchid",
                 "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: ");
}

void native_reply() {
  SandboxHome home = setup_home();
  // Whatever these leave behind, the reply has to report one of its outcomes.
  run_to_completion(kiv_cmd(home).arg("setup").arg("replier"));
  run_to_completion(kiv_cmd(home).arg("setup").arg("target"));
  // Leaves a message behind for the reply to find; its outcome is not checked.
  run_to_completion(kiv_cmd(home).arg("deliver").arg("replier").arg("target").stdin_bytes("original message\n"));
  RunResult reply = run_to_completion(
      kiv_cmd(home).arg("reply").arg("target").arg("replier").stdin_bytes("reply body\n"), "reply failed");
  // Either token passes, so a reply that finds no message is accepted as readily as one that
  // answers.
  check_contains_either(decode(reply.err),
                        "REPLIED:", "NO_MESSAGES:", "reply stderr should contain REPLIED or NO_MESSAGES, got: ");
  discarded_run(kiv_cmd(home).arg("stop").arg("replier"));
  discarded_run(kiv_cmd(home).arg("stop").arg("target"));
}

}  // namespace native_kiv::scenarios
