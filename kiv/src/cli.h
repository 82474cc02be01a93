#pragma once

namespace kiv {

// Parses the command line, runs the command and returns the exit code:
// 0 success, 1 failure (the reason on standard error), 2 usage error (a line
// beginning "Usage:" on standard error).
int run_cli(int argc, char** argv);

}  // namespace kiv
