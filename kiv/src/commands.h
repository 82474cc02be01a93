#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store.h"
#include "unique_name.h"

namespace kiv {

// What every command works with: the store, the caller's session and home,
// and the one name generator of this process.
struct Context {
  Store store;
  std::string session_id;                     // KIV_SESSION_ID, empty if unset
  std::optional<std::filesystem::path> home;  // HOME, if set
  NameGenerator names;

  static Context from_environment();
};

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
