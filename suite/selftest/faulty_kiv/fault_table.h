#pragma once

#include "fault_plan.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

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
