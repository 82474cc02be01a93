// What a Child does the same way on every platform: how it ends. Starting,
// waiting and killing are the platform's own (process_posix.cpp,
// process_windows.cpp).
#include "process.h"

#include <system_error>

namespace native_kiv::process {

Child::~Child() { end_quietly(); }

void Child::end_quietly() noexcept {
  if (pid_ == kNoProcess) return;
  // The pipes first: a child blocked writing to them then ends at once.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  end();
}

std::optional<ExitStatus> Child::end() noexcept {
  if (pid_ == kNoProcess) return reaped_;
  try {
    kill();
    return wait();
  } catch (const std::system_error&) {
    // Nothing more can be done about a child the system will not end or reap.
    return std::nullopt;
  }
}

}  // namespace native_kiv::process
