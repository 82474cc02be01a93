#pragma once

namespace kiv {

// A whole run of the tool: the process made what every command expects, then
// the command line run. `argv` is UTF-8, argv[0] the program. Returns the exit
// code. kiv's own main calls it, and so does a program that runs the tool
// inside itself (the suite's self-test injects faults that way).
int run_tool(int argc, char** argv);

}  // namespace kiv
