#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace native_kiv::support {

// Names each row of a table-driven test after the row's `what`, so that the
// test list and reports say which row failed rather than its index.
struct NamedAfterWhat {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& row) const {
    std::string name = row.param.what;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
  }
};

}  // namespace native_kiv::support
