/*
 * Flushes std::cout, turning a failed flush into a Failure that carries errno when one was set.
 */
#include "standard_output.h"

#include <cerrno>
#include <iostream>

#include "failure.h"

namespace kiv {

void flush_standard_output() {
  errno = 0;
  if (std::cout.flush()) return;
  const int error = errno;
  std::cout.clear();
  if (error != 0) fail_with_errno("cannot write to standard output", error);
  throw Failure("cannot write to standard output");
}

}  // namespace kiv
