/*
 * Checks that status_form writes a status with no signal as "exit status: N", and one ended by a
 * signal, code -1, as "signal: " with that signal's number.
 */
#include "support/status_form.h"

#include <gtest/gtest.h>

#include <csignal>

namespace native_kiv::support {
namespace {

TEST(StatusForm, LabelsAnExitCodeAsAnExitStatus) {
  EXPECT_EQ(status_form({1, 0}), "exit status: 1");
  EXPECT_EQ(status_form({0, 0}), "exit status: 0");
  EXPECT_EQ(status_form({255, 0}), "exit status: 255");
}

TEST(StatusForm, NamesTheSignalOfAChildEndedByOne) {
  EXPECT_EQ(status_form({-1, SIGKILL}), "signal: 9");
}

}  // namespace
}  // namespace native_kiv::support
