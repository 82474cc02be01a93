#include "process/process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // As in the suite: a child that stops reading must not kill the test program.
  native_kiv::process::ignore_broken_pipe_signal();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
