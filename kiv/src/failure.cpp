/*
 * Throws Failure exceptions with fixed texts: either an errno description after a colon, or a
 * NO_PERCH token with a hint.
 */
#include "failure.h"

#include <cstring>

namespace kiv {

void fail_with_errno(const std::string& what, int error) {
  throw Failure(what + ": " + std::strerror(error));
}

void fail_no_perch(const std::string& id) {
  throw Failure("NO_PERCH:" + id + " (no perch named '" + id + "'; create it with: kiv setup " + id + ")");
}

}  // namespace kiv
