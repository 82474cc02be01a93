// Writes unicode_property_tables.cpp from the ICU this program is linked to,
// so that builds without ICU (Windows) know the same two properties.

#include "unicode_property_tables_source.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: generate_unicode_property_tables <unicode_property_tables.cpp to write>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << native_kiv::support::unicode_property_tables_source();
  out.close();
  if (!out) {
    std::cerr << "generate_unicode_property_tables: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
