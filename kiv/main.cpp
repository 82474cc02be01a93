#include <csignal>

#include "src/cli.h"

int main(int argc, char** argv) {
  // A write past a file size limit then fails with EFBIG, which the store
  // reports and cleans up after, instead of killing us mid-message.
  std::signal(SIGXFSZ, SIG_IGN);
  return kiv::run_cli(argc, argv);
}
