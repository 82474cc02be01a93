#pragma once

// The faults faulty_kiv can inject. A fault is a few rules, each naming the
// command lines it applies to and a plan: everything the faulty tool can
// change about one run of the tool, as plain data, so that each fault is a
// short table entry.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// ---- What a fault plans for one run ----------------------------------------

// Rewrites one line of a real output stream (with its line feed, when it has
// one) into what the caller sees instead; an empty result drops the line.
using LineEdit = std::string (*)(std::string_view line);

// Where the real tool's bytes of one output stream go.
enum class Route {
  same,     // our stream of the same name
  other,    // our other output stream
  nowhere,  // dropped
};

// What becomes of one of the real tool's output streams.
struct StreamPlan {
  Route route = Route::same;
  // Applied line by line as the bytes arrive; nullptr passes bytes as they come.
  LineEdit edit = nullptr;
  // Written to our stream of the same name once the real stream has ended.
  std::string_view then_write = {};
};

// Which program runs in place of the command the caller asked for.
enum class RealRun {
  as_asked,    // the real tool with the caller's arguments (less `drop_argument`)
  setup_only,  // the real tool's `setup` of the identity the command names, and nothing else
  none,        // nothing: only the plan's own texts and exit code
};

enum class Input {
  forwarded,  // the real tool reads our standard input
  ignored,    // the real tool reads an empty input, and ours is never read
};

enum class Afterwards {
  exit,
  // Stay until the caller closes its end of our standard error (or kills us):
  // a poller that never ends by itself, yet leaves nothing behind once released.
  linger_until_released,
  // Stay until killed, whatever the caller does.
  never_end,
};

// Processes a run leaves behind, all started before anything else happens.
enum class Leftovers {
  none,
  // One in our process group and one in a session of its own (a daemon),
  // neither holding the caller's streams; each sleeps for minutes. On
  // Windows, one in our job and one that asks to break away from it.
  detached,
  // One in our process group that holds our standard output and standard
  // error open for a moment after we have exited.
  holding_output,
};

struct Plan {
  RealRun run = RealRun::as_asked;
  // An argument taken out of the command line before the real tool sees it.
  std::string_view drop_argument = {};
  Input input = Input::forwarded;
  Leftovers leave = Leftovers::none;
  // Filler written to both our output streams before anything else.
  std::size_t flood_bytes = 0;
  // Log lines written to our standard error alone, before anything else.
  std::size_t err_chatter_bytes = 0;
  // Our standard input read to its end, or to an error, before the real run.
  bool read_input_first = false;
  StreamPlan out = {};
  StreamPlan err = {};
  // Deletes the ready marker of the identity the command names after the real run.
  bool remove_ready_marker = false;
  Afterwards afterwards = Afterwards::exit;
  // Our exit code from the real one (0 when nothing ran); nullptr keeps it.
  int (*exit_code)(int real) = nullptr;
  // Whether we end, once everything else is done, the way a process killed
  // from outside ends (see end_as_killed in own_process.h) rather than with
  // an exit code.
  bool killed_at_end = false;
};

// ---- The faults and the command lines they apply to ------------------------

// Whether a command line (the arguments after the program) fits `pattern`:
// words separated by single spaces, each matching one argument exactly, except
// "*", which matches any one argument, and a final "...", which matches any
// number of further arguments, none included. "send * * --deferred" fits a
// deferred send naming both receiver and sender, and nothing else.
bool fits(std::string_view pattern, std::span<const std::string> args);

// The commands a plan applies to (patterns as `fits` reads them) and the plan.
struct Rule {
  std::vector<std::string_view> commands;
  Plan plan;
};

// One way the tool can go wrong, chosen by its name in KIV_FAULT.
struct Fault {
  std::string_view name;
  // What goes wrong, as a user of the tool would notice it.
  std::string_view breaks;
  // Tried in order; a command that fits none runs unchanged.
  std::vector<Rule> rules;

  // The plan of the first rule that fits `args`; nullptr when none does.
  const Plan* plan_for(std::span<const std::string> args) const;
};

// Every fault, in the order the coverage table lists them.
std::span<const Fault> faults();

// Misbehaviour the suite can only survive, not judge: a tool that never
// returns keeps its case waiting without a limit, and a poller reading our
// standard input depends on what that is. The tests of misbehaving tools use
// these, named in KIV_FAULT like the faults.
std::span<const Fault> hazards();

// The fault or hazard called `name`; nullptr when there is none.
const Fault* find_fault(std::string_view name);

}  // namespace native_kiv::selftest
