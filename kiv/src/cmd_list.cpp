#include <iostream>

#include "commands.h"
#include "failure.h"
#include "ids.h"
#include "mailbox.h"
#include "perch_records.h"
#include "report.h"
#include "standard_output.h"

namespace kiv {
namespace {

// Ordinary messages waiting in perch `id`, as psyche-download counts them;
// 0, with a warning, when its directories cannot be read.
std::size_t messages_waiting(const Store& store, const std::string& id) {
  try {
    const auto perch = PerchDir::open(store, id);
    if (!perch) return 0;
    const auto waiting = Mailbox(*perch).waiting();
    return waiting ? count_ordinary(*waiting) : 0;
  } catch (const Failure& problem) {
    warn(problem.what());
    return 0;
  }
}

}  // namespace

// One line per perch: <id> TAB <state> TAB <messages waiting>. The state comes
// from a file anyone may have written, so it is escaped like any other
// outside text: a tab or a line feed in it must not forge a column or a line.
int run_list(Context& context) {
  const std::vector<PerchRecord> records = read_perch_records(context.store);
  if (records.empty()) {
    report("No kivs.");
    return 0;
  }
  for (const PerchRecord& record : records) {
    std::cout << record.id << '\t' << printable(record.info.state) << '\t'
              << messages_waiting(context.store, record.id) << '\n';
  }
  flush_standard_output();
  return 0;
}

}  // namespace kiv
