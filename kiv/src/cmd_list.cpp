#include <iostream>

#include "commands.h"
#include "mailbox.h"
#include "perch_records.h"
#include "report.h"

namespace kiv {

// One line per perch: <id> TAB <state> TAB <messages waiting>.
int run_list(Context& context) {
  const std::vector<PerchRecord> records = read_perch_records(context.store);
  if (records.empty()) {
    report("No kivs.");
    return 0;
  }
  for (const PerchRecord& record : records) {
    const auto waiting = Mailbox(context.store.perch(record.id)).waiting();
    std::cout << record.id << '\t' << record.info.state << '\t' << (waiting ? waiting->size() : 0) << '\n';
  }
  return 0;
}

}  // namespace kiv
