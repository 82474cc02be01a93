// native_kiv: end-to-end cases for the kiv tool, run by GoogleTest.
//
// The table below is the whole program: GoogleTest gets the cases in this
// order (ascending by name) under one suite name, so filters, listing,
// reports and sharding work as for any GoogleTest binary.

#include "scenarios/setup_stop_list.h"
#include "support/case_registry.h"
#include "support/process/process.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using native_kiv::support::CaseEntry;
namespace cases = native_kiv::scenarios;

const std::array kCases{
    CaseEntry{"native_list_empty", cases::native_list_empty},
    CaseEntry{"native_setup", cases::native_setup},
    CaseEntry{"native_stop_all", cases::native_stop_all},
    CaseEntry{"native_stop_nonexistent", cases::native_stop_nonexistent},
};

}  // namespace

int main(int argc, char** argv) {
  native_kiv::process::ignore_broken_pipe_signal();
  testing::InitGoogleTest(&argc, argv);
  native_kiv::support::register_cases(kCases);
  return RUN_ALL_TESTS();
}
