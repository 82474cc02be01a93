#pragma once

#include "run_result.h"
#include "tool_command.h"

#include <optional>
#include <source_location>
#include <string_view>

namespace native_kiv::support {

// Starts the command, feeds its standard input, drains both outputs and waits
// for it without any time limit. When the tool cannot be started or waited
// for, the case ends with a step failure: `step_text` where given, else the
// generic text.
RunResult run_to_completion(const ToolCommand& command, std::optional<std::string_view> step_text = std::nullopt,
                            std::source_location where = std::source_location::current());

// A run whose every outcome, a failure to start included, is ignored.
void discarded_run(const ToolCommand& command) noexcept;

}  // namespace native_kiv::support
