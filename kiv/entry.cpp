/*
 * Prepares the process, then returns the command line's exit code.
 */
#include "entry.h"

#include "src/cli.h"
#include "src/os_process.h"

namespace kiv {

int run_tool(int argc, char** argv) {
  prepare_process();
  return run_cli(argc, argv);
}

}  // namespace kiv
