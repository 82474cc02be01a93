// A store whose file system has no free inode left: reading the waiting
// messages is what frees room, so it must not need a new inode itself; and
// where it truly cannot go on, the error says what is full.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::CapturedRun;
using kiv::test_support::Frame;
using kiv::test_support::kHangBound;
using kiv::test_support::parse_frames;
using kiv::test_support::RunOptions;
using kiv::test_support::run_in_sandbox_within;
using kiv::test_support::Sandbox;
using kiv::test_support::start_in_sandbox;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// `program` as the shell would find it on PATH.
std::optional<std::filesystem::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code unreadable;  // a directory on PATH we may not look into
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / program, unreadable)) {
      return std::filesystem::path(dir) / program;
    }
  }
  return std::nullopt;
}

// What each script below runs first. It mounts a tmpfs with room for few
// inodes over the sandbox's store ($2), in a mount namespace of its own, as
// root there (unshare -rm): the tmpfs goes with the namespace, whatever way
// the run ends. $kiv is the kiv binary ($1), $perch where perch bob goes;
// take_every_inode_left leaves the store no room.
constexpr const char* kSmallStore = R"(set -e
kiv=$1
store=$2
mkdir -p "$store"
mount -t tmpfs -o nr_inodes=64,mode=0700 kiv-full-store "$store"
perch=$store/kivery/bob
take_every_inode_left() {
  i=0
  while mkdir "$store/filler.$i" 2>/dev/null; do i=$((i + 1)); done
}
)";

// Lays out perch bob on the small store (`lay_out`, shell commands), takes
// every inode left, and runs `kiv poll bob --once`.
constexpr const char* kFullStoreScript = R"(eval "$3"
take_every_inode_left
exec "$kiv" poll bob --once
)";

// How a tmpfs with few inodes is mounted in a mount namespace of the test's
// own here (`unshare -rm`), or why it cannot be: no unshare, no user
// namespaces, no /proc for unshare to map the user in.
struct SmallTmpfs {
  std::optional<std::filesystem::path> unshare;
  std::string why_not;
};

SmallTmpfs small_tmpfs() {
  const auto unshare = on_path("unshare");
  if (!unshare) return {std::nullopt, "no unshare on PATH to make a mount namespace with"};
  const Sandbox probe;
  const auto can = start_in_sandbox(probe, *unshare,
                                    {"-rm", "/bin/sh", "-c", R"(mount -t tmpfs -o nr_inodes=64 kiv-probe "$1")", "sh",
                                     probe.home().string()})
                       ->finish();
  if (can.exit_code() != 0) return {std::nullopt, "cannot mount a tmpfs in a mount namespace of its own: " + can.err};
  return {unshare, ""};
}

// Runs `script` on a small store (kSmallStore) made the way `tmpfs` says,
// with `more` as its arguments from $3 on; a run still going after
// kHangBound is killed.
CapturedRun run_on_small_store(const SmallTmpfs& tmpfs, const Sandbox& sandbox, const char* script,
                               const std::vector<std::string>& more, const RunOptions& options = {}) {
  const std::string whole_script = std::string(kSmallStore) + script;
  std::vector<std::string> args = {
      "-rm", "/bin/sh", "-c", whole_script, "sh", kiv::test_support::kiv_binary().string(), sandbox.store().string()};
  args.insert(args.end(), more.begin(), more.end());
  return run_in_sandbox_within(sandbox, *tmpfs.unshare, args, kHangBound, options);
}

// Every test here runs on a small store; where none can be made, it is
// skipped, saying why.
class FullStore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "a tmpfs with few inodes, in a mount namespace of the test's own, is Linux's";
#endif
    tmpfs_ = small_tmpfs();
    if (!tmpfs_.unshare) GTEST_SKIP() << tmpfs_.why_not;
  }

  SmallTmpfs tmpfs_;
};

struct FullStoreCase {
  const char* what;
  const char* lay_out;
  int exit_code;
  std::vector<Frame> frames;
  const char* in_err;
};

TEST_F(FullStore, WaitingMessagesAreReadWithNoInodeLeft) {
  // clang-format off
  // A table laid out by hand: one case to a row, its fields on as few lines as read well.
  const std::vector<FullStoreCase> cases = {
      {"a perch kiv set up",
       R"("$kiv" setup bob
          printf one | "$kiv" send bob alice
          printf two | "$kiv" send bob carol)",
       0, {{"alice", "one"}, {"carol", "two"}}, ""},
      // Without claimed/ a poller has nowhere to claim a message in.
      {"a perch another tool laid out, without claimed/",
       R"(mkdir -p "$perch/inbox"
          : > "$perch/ready"
          printf '%s' '{"kiv_id":"bob","pid":1,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"","state":"listener"}' > "$perch/info.json"
          printf one | "$kiv" send bob alice)",
       1, {}, "no free inodes"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Sandbox sandbox;
    const auto polled = run_on_small_store(tmpfs_, sandbox, kFullStoreScript, {c.lay_out});
    EXPECT_EQ(polled.exit_code(), c.exit_code) << polled.err;
    EXPECT_THAT(parse_frames(polled.out), ElementsAreArray(c.frames));
    EXPECT_THAT(polled.err, HasSubstr(c.in_err));
  }
}

// On the small store, a poller that found no room for a claim place, of a
// perch of session s-1 whose recorded process has ended, hands out what
// waits and waits on; a cleanup-session of that session comes meanwhile. The
// poller's standard error goes to $3, its standard output to $4, both
// outside the full file system; the poller is waiting once its frame is
// there.
constexpr const char* kPlacelessPollerScript = R"(mkdir -p "$perch/inbox" "$perch/last" "$perch/claimed"
: > "$perch/ready"
printf '%s' '{"kiv_id":"bob","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s-1","state":"listener"}' > "$perch/info.json"
printf one | "$kiv" send bob alice
take_every_inode_left
: > "$3"
"$kiv" poll bob 2>"$3" &
poller=$!
# A run that fails midway leaves no poller behind.
trap 'kill "$poller" 2>/dev/null || true' EXIT
until grep -q __BODY_BYTES__ "$4"; do
  kill -0 "$poller"
  sleep 0.01
done
KIV_SESSION_ID=s-1 "$kiv" cleanup-session
if [ -d "$perch/inbox" ]; then echo "bob is still there" >&2; fi
kill "$poller"
wait "$poller" || true
cat "$3" >&2
)";

TEST_F(FullStore, APollerWithoutAClaimPlaceKeepsItsPerchFromCleanup) {
  const Sandbox sandbox;
  const auto poll_err = sandbox.home() / "poll.err";
  const auto poll_out = sandbox.home() / "poll.out";
  const auto ran = run_on_small_store(tmpfs_, sandbox, kPlacelessPollerScript, {poll_err.string(), poll_out.string()},
                                      {.stdout_file = poll_out});
  EXPECT_EQ(ran.exit_code(), 0) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("kept perch 'bob'"));
  EXPECT_THAT(ran.err, HasSubstr("CLEANED:0"));
  EXPECT_THAT(ran.err, HasSubstr("bob is still there"));
  EXPECT_THAT(ran.err, Not(HasSubstr("PERCH_GONE")));
  EXPECT_THAT(parse_frames(kiv::test_support::read_file(poll_out)),
              ElementsAreArray(std::vector<Frame>{{"alice", "one"}}));
}

}  // namespace
