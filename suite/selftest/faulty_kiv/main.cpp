// faulty_kiv: the bundled kiv with one fault injected, for proving that the
// suite catches what it claims to. KIV_FAULT names the fault (see
// fault_table.cpp); absent or empty, the bundled tool runs unchanged.

#include "carry_out.h"
#include "fault_table.h"
#include "own_streams.h"
#include "process/process.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Set apart from the tool's own exit codes, so a broken fault run is not
// mistaken for a verdict of the tool.
constexpr int kUnknownFault = 125;
constexpr int kCannotRunRealTool = 126;

}  // namespace

int main(int argc, char** argv) {
  using namespace native_kiv::selftest;
  // A caller that stops reading must cost us the output, not our exit code.
  native_kiv::process::ignore_broken_pipe_signal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* chosen = std::getenv("KIV_FAULT");
  const std::string name = chosen != nullptr ? chosen : "";
  Plan plan;
  if (!name.empty()) {
    const Fault* fault = find_fault(name);
    if (fault == nullptr) {
      write_all(STDERR_FILENO, "faulty_kiv: no fault is called '" + name + "'\n");
      return kUnknownFault;
    }
    if (const Plan* fitting = fault->plan_for(args)) plan = *fitting;
  }
  try {
    return carry_out(plan, args);
  } catch (const std::exception& error) {
    write_all(STDERR_FILENO, std::string("faulty_kiv: ") + error.what() + "\n");
    return kCannotRunRealTool;
  }
}
