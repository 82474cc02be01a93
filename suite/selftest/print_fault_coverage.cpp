// Prints docs/fault-coverage.md as the self-test's data makes it.

#include "coverage_table.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <iostream>

int main() {
#ifdef _WIN32
  // The document's bytes as they are: a text-mode stream would end every
  // line in CR LF, and the regenerated file would differ from the committed one.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::cout << native_kiv::selftest::fault_coverage_markdown();
  return std::cout.good() ? 0 : 1;
}
