// A perch removed while others use it: the removal finishes whatever others
// do to the tree meanwhile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::kPatience;
using kiv::test_support::names_in;
using kiv::test_support::PausePoint;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_paused_kiv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

// Lets `command` go on from the pause point each time it comes there, until
// it has ended.
void release_until_ended(PausePoint& pause, CapturedProcess& command) {
  do {
    pause.release();
  } while (pause.await_reached(command, kPatience));
}

struct Meanwhile {
  std::string what;
  std::function<void(const Sandbox&, const fs::path& aside)> act;
};

// What else may happen to a tree that stop has taken aside and begun to
// delete: a poller still at work renames entries, another remover (stop
// --all, cleanup-session) deletes some or all of them.
TEST(PerchRemoval, StopDeletesTheWholeTreeWhateverVanishesFromItMeanwhile) {
  const std::vector<Meanwhile> cases = {
      {"a file deleted", [](const Sandbox&, const fs::path& aside) { fs::remove(aside / "info.json"); }},
      {"a directory of messages deleted",
       [](const Sandbox&, const fs::path& aside) { fs::remove_all(aside / "inbox"); }},
      {"a file renamed into a directory still to be deleted",
       [](const Sandbox&, const fs::path& aside) { fs::rename(aside / "ready", aside / "inbox" / "ready"); }},
      {"the whole tree deleted by another remover",
       [](const Sandbox& sandbox, const fs::path&) {
         ASSERT_EQ(run_kiv(sandbox, {"stop", "--all"}).exit_code, 0);
       }},
  };
  for (const auto& meanwhile : cases) {
    SCOPED_TRACE(meanwhile.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "recv"}).exit_code, 0);
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_EQ(run_kiv(sandbox, {"send", "recv", "me"}, {.input = body}).exit_code, 0);
    }
    // The stop holds after listing the top of the tree it took aside.
    PausePoint listed(sandbox, "tree-entries-listed");
    auto stop = start_paused_kiv(sandbox, {"stop", "recv"}, listed);
    ASSERT_TRUE(listed.await_reached(*stop, kPatience)) << stop->err();
    const auto kivery = sandbox.store() / "kivery";
    const auto aside = names_in(kivery);
    ASSERT_EQ(aside.size(), 1u);
    meanwhile.act(sandbox, kivery / aside.front());
    release_until_ended(listed, *stop);

    const auto stopped = stop->finish();
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_THAT(stopped.err, HasSubstr("STOPPED:recv"));
    EXPECT_THAT(stopped.err, Not(HasSubstr("could not delete")));
    EXPECT_THAT(names_in(kivery), IsEmpty());
  }
}

}  // namespace
