// Prints docs/fault-coverage.md as the self-test's data makes it.

#include "coverage_table.h"

#include <iostream>

int main() {
  std::cout << native_kiv::selftest::fault_coverage_markdown();
  return std::cout.good() ? 0 : 1;
}
