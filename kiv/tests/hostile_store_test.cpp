// What anyone with access to the store may leave in it: FIFOs, symbolic
// links, files nested or sized beyond reason. None of it blocks, crashes or
// leads the tool out of the store, and the real messages still go out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::Frame;
using kiv::test_support::names_in;
using kiv::test_support::read_file;
using kiv::test_support::kHangBound;
using kiv::test_support::parse_frames;
using kiv::test_support::RunOptions;
using kiv::test_support::CapturedRun;
using kiv::test_support::run_kiv;
using kiv::test_support::run_kiv_within;
using kiv::test_support::Sandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// A name that sorts before any message a sender writes now.
constexpr const char* kEarlyName = "0000000000000000001.1.0.0000000000000000.alice";

void make_sparse_file(const fs::path& path, std::uintmax_t bytes) {
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, bytes);
}

// Windows has no FIFOs, and Wine (8) cannot make symbolic links: the rows
// that plant either are POSIX only. Under Wine a link planted from outside
// looks like the directory it names; on Windows itself the tool opens every
// entry as what it is and refuses a reparse point (a link or junction).
#ifndef _WIN32
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Replaces the directory `dir` with a symbolic link to `target`.
void replace_with_link(const fs::path& dir, const fs::path& target) {
  fs::create_directories(target);
  fs::remove_all(dir);
  fs::create_directory_symlink(target, dir);
}
#endif

struct HostileState {
  std::string what;
  std::function<void(const Sandbox&)> plant;
  std::vector<std::string> args;
  RunOptions options;
  int exit_code;
  std::string in_err;
  std::function<void(const Sandbox&, const CapturedRun&)> check;
};

#ifndef _WIN32
fs::path outside(const Sandbox& sandbox) { return sandbox.home() / "outside"; }

// Nothing was written where a planted link leads, and the waiting message
// is still there.
void expect_outside_untouched(const Sandbox& sandbox, const CapturedRun&) {
  EXPECT_THAT(names_in(outside(sandbox)), IsEmpty());
}
#endif

void expect_real_message_handed_out(const Sandbox&, const CapturedRun& result) {
  EXPECT_THAT(parse_frames(result.out), ElementsAre(Frame{"alice", "real"}));
}

// Set aside in rejected/, where a person can look at it.
std::function<void(const Sandbox&, const CapturedRun&)> expect_set_aside_and_handed_out() {
  return [](const Sandbox& sandbox, const CapturedRun& result) {
    expect_real_message_handed_out(sandbox, result);
    EXPECT_THAT(names_in(sandbox.perch("bob") / "rejected"), ElementsAre(kEarlyName));
  };
}

fs::path registry_of(const Sandbox& sandbox) { return sandbox.home() / ".claude" / "LIVE_AGENT_IDS.json"; }

// The live-agent registry, left as it was.
std::function<void(const Sandbox&, const CapturedRun&)> expect_registry(const std::string& contents) {
  return [contents](const Sandbox& sandbox, const CapturedRun&) {
    EXPECT_TRUE(read_file(registry_of(sandbox)) == contents) << "the registry was changed";
  };
}

std::string deeply_nested_registry() {
  constexpr int kDepth = 100'000;  // 200 kB, well within the registry's size cap
  return R"({"ids":[)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(],"last_used":""})";
}

void write_registry(const Sandbox& sandbox, const std::string& contents) {
  fs::create_directories(registry_of(sandbox).parent_path());
  std::ofstream(registry_of(sandbox), std::ios::binary) << contents;
}

TEST(HostileStore, PlantedFilesNeitherBlockNorCrashNorLeadOutOfTheStore) {
  const std::string deep = deeply_nested_registry();
  const std::string oversized = R"({"ids":[],"last_used":")" + std::string(2 << 20, 'x') + R"("})";
  // clang-format off
  // A table laid out by hand: one state to a row, its fields on as few lines as read well.
  const std::vector<HostileState> states = {
      {"a directory in inbox/",
       [](const Sandbox& s) { fs::create_directory(s.perch("bob") / "inbox" / kEarlyName); },
       {"poll", "bob", "--once"}, {}, 0, "set aside", expect_set_aside_and_handed_out()},
#ifndef _WIN32
      {"a FIFO in inbox/",
       [](const Sandbox& s) { make_fifo(s.perch("bob") / "inbox" / kEarlyName); },
       {"poll", "bob", "--once"}, {}, 0, "set aside", expect_set_aside_and_handed_out()},
      {"a FIFO in deferred/",
       [](const Sandbox& s) {
         fs::create_directory(s.perch("bob") / "deferred");
         make_fifo(s.perch("bob") / "deferred" / kEarlyName);
       },
       {"poll", "bob", "--once"}, {}, 0, "set aside", expect_set_aside_and_handed_out()},
      {"a file past the message size cap in inbox/",
       [](const Sandbox& s) { make_sparse_file(s.perch("bob") / "inbox" / kEarlyName, 17 << 20); },
       {"poll", "bob", "--once"}, {}, 0, "set aside", expect_set_aside_and_handed_out()},
      {"a FIFO as info.json, listing",
       [](const Sandbox& s) {
         fs::remove(s.perch("bob") / "info.json");
         make_fifo(s.perch("bob") / "info.json");
       },
       {"list"}, {}, 0, "skipping perch 'bob'", nullptr},
      {"a FIFO as info.json, working out who I am",
       [](const Sandbox& s) {
         fs::remove(s.perch("bob") / "info.json");
         make_fifo(s.perch("bob") / "info.json");
       },
       {"reboot"}, {.env = {{"KIV_SESSION_ID", "s1"}}}, 1, "Could not determine your perch", nullptr},
#endif
      {"a directory as info.json, listing",
       [](const Sandbox& s) {
         fs::remove(s.perch("bob") / "info.json");
         fs::create_directory(s.perch("bob") / "info.json");
       },
       {"list"}, {}, 0, "skipping perch 'bob'", nullptr},
      {"a huge info.json",
       [](const Sandbox& s) { make_sparse_file(s.perch("bob") / "info.json", std::uintmax_t{1} << 30); },
       {"list"}, {}, 0, "skipping perch 'bob'", nullptr},
      {"a deeply nested live-agent registry",
       [deep](const Sandbox& s) { write_registry(s, deep); },
       {"live", "psyche-download", "bob"}, {}, 0, "alone", expect_registry(deep)},
      {"a live-agent registry past its size cap",
       [oversized](const Sandbox& s) { write_registry(s, oversized); },
       {"live", "psyche-download", "bob"}, {}, 0, "alone", expect_registry(oversized)},
#ifndef _WIN32
      {"tmp/ a symbolic link, sending",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "tmp", outside(s)); },
       {"send", "bob", "alice"}, {.input = "more"}, 1, "not a directory", expect_outside_untouched},
      {"tmp/ a symbolic link, setting up again",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "tmp", outside(s)); },
       {"setup", "bob"}, {}, 1, "not a directory", expect_outside_untouched},
      {"inbox/ a symbolic link, sending",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "inbox", outside(s)); },
       {"send", "bob", "alice"}, {.input = "more"}, 1, "not a directory", expect_outside_untouched},
      {"inbox/ a symbolic link, polling",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "inbox", outside(s)); },
       {"poll", "bob", "--once"}, {}, 1, "not a directory", expect_outside_untouched},
      {"last/ a symbolic link, polling",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "last", outside(s)); },
       {"poll", "bob", "--once"}, {}, 1, "not a directory",
       [](const Sandbox& s, const CapturedRun& result) {
         expect_outside_untouched(s, result);
         EXPECT_EQ(names_in(s.perch("bob") / "inbox").size(), 1u) << "the message must still wait";
       }},
      {"deferred/ a symbolic link, sending deferred",
       [](const Sandbox& s) { replace_with_link(s.perch("bob") / "deferred", outside(s)); },
       {"send", "bob", "alice", "--deferred"}, {.input = "more"}, 1, "not a directory", expect_outside_untouched},
      {"the perch a symbolic link",
       [](const Sandbox& s) {
         fs::create_directories(outside(s));
         fs::create_directory_symlink(outside(s), s.perch("evil"));
         // What a perch holds, minus the inbox, which a send would fill.
         std::ofstream(outside(s) / "ready").flush();
       },
       {"send", "evil", "alice"}, {.input = "more"}, 1, "not a directory",
       [](const Sandbox& s, const CapturedRun&) { EXPECT_THAT(names_in(outside(s)), ElementsAre("ready")); }},
#endif
  };
  // clang-format on
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    const Sandbox sandbox;
    ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}, {.env = {{"KIV_SESSION_ID", "s1"}}}).exit_code(), 0);
    ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = "real"}).exit_code(), 0);
    state.plant(sandbox);
    const auto result = run_kiv_within(sandbox, state.args, kHangBound, state.options);
    EXPECT_EQ(result.exit_code(), state.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(state.in_err));
    if (state.check) state.check(sandbox, result);
  }
}

}  // namespace
