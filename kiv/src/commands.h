#pragma once

// The tool's commands: what each is given once its command line is parsed,
// and what it does. Each returns the process exit code and throws failures as
// Failure. The command table (cli.cpp) defines their command lines.

#include <optional>
#include <string>

#include "identity.h"

namespace kiv {

struct SetupArgs {
  std::string id;
  bool worker = false;
};
struct StopArgs {
  std::string id;
  bool all = false;
};
struct SendArgs {
  std::string receiver;
  std::optional<std::string> sender;
  bool deferred = false;
};
struct ReplyArgs {
  std::string to;
  std::optional<std::string> own_id;
};
struct PollArgs {
  std::string id;
  bool setup = false;
  bool once = false;
};
struct OwnIdArgs {
  std::optional<std::string> own_id;
};
struct SignoffArgs {
  std::optional<std::string> own_id;
  bool stop_perch = false;
};

// Each returns the process exit code; failures are thrown as Failure.
int run_setup(Context& context, const SetupArgs& args);
int run_stop(Context& context, const StopArgs& args);
int run_list(Context& context);
int run_session_resume(Context& context);
int run_cleanup_session(Context& context);
int run_send(Context& context, const SendArgs& args);
int run_reply(Context& context, const ReplyArgs& args);
int run_poll(Context& context, const PollArgs& args);
int run_reboot(Context& context, const OwnIdArgs& args);
int run_live_commune(Context& context, const OwnIdArgs& args);
int run_live_psyche_download(Context& context, const OwnIdArgs& args);
int run_live_signoff(Context& context, const SignoffArgs& args);

}  // namespace kiv
