#include <sys/stat.h>

#include <csignal>

#include "src/cli.h"

int main(int argc, char** argv) {
  // A write past a file size limit then fails with EFBIG, and a write to a
  // reader that has gone with EPIPE; the tool reports either and cleans up
  // after it (a poller puts the message back) instead of being killed
  // mid-message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // The store is private whatever the caller's umask: directories 0700,
  // files 0600, as they are asked for.
  ::umask(077);
  return kiv::run_cli(argc, argv);
}
