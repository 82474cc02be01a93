/*
 * Formats how a child ended for failure messages, naming the signal when one ended it.
 */
#include "status_form.h"

namespace native_kiv::support {

std::string status_form(const process::ExitStatus& status) {
  // A nonzero signal takes precedence over the code: signal 9 gives "signal: 9".
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit status: " + std::to_string(status.code);
}

}  // namespace native_kiv::support
