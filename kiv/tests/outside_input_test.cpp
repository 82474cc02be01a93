// What reaches the tool from outside (environment, umask, standard streams)
// is checked before it is used, and what it shows is escaped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "poll_frames.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::Frame;
using kiv::test_support::read_file;
using kiv::test_support::parse_frames;
using kiv::test_support::RunOptions;
using kiv::test_support::run_kiv;
using kiv::test_support::Sandbox;
using kiv::test_support::start_kiv;
using kiv::test_support::write_perch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// True for any byte below 0x20 except a line feed, and for DEL. Line feeds are allowed because
// standard error holds several lines. Multi-byte C1 characters are not looked at here.
bool has_control_bytes_but_line_feeds(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return true;
  }
  return false;
}

// One row: the text, whether it is valid UTF-8, whether it holds control characters, and what
// escape_for_terminal must turn it into.
struct OutsideText {
  std::string text;
  bool valid_utf8;
  bool controls;
  std::string escaped;
};

TEST(OutsideInput, TextIsJudgedAndEscapedCharacterByCharacter) {
  // Valid multi-byte characters such as the ü and the emoji pass through unchanged. A C1 character
  // (c2 85) counts as a control character and both of its bytes are escaped. In invalid text only
  // the bytes that break the encoding are escaped, e.g. the lone ff.
  const std::vector<OutsideText> cases = {
      {"plain-id_1", true, false, "plain-id_1"},
      {"gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x90\xa6", true, false,
       "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x90\xa6"},
      {"a\nSENT:bob", true, true, "a\\x0aSENT:bob"},
      {"\x1b[31mred", true, true, "\\x1b[31mred"},
      {"tab\there\x7f", true, true, "tab\\x09here\\x7f"},
      {"c1 \xc2\x85 next line", true, true, "c1 \\xc2\\x85 next line"},
      {"stray \xff byte", false, false, "stray \\xff byte"},
      {"cut \xe2\x82", false, false, "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", false, false, "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", false, false, "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", false, false, "past U+10FFFF \\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::is_valid_utf8(c.text), c.valid_utf8) << c.escaped;
    // Control characters are checked only on valid text; for the invalid rows the controls field
    // is not used.
    if (c.valid_utf8) {
      EXPECT_EQ(kiv::has_control_characters(c.text), c.controls) << c.escaped;
    }
    EXPECT_EQ(kiv::escape_for_terminal(c.text), c.escaped);
  }
}

TEST(OutsideInput, ASessionIdThatIsNotPlainTextIsRefusedAndNothingCreated) {
  // Each session must be refused: bytes that are not UTF-8, control characters, or 257 bytes.
  const std::vector<std::string> bad_sessions = {
#ifndef _WIN32
      // Windows keeps its environment in UTF-16: bytes that are not UTF-8
      // cannot reach a program through it.
      "\xff\xfe",
#endif
      "s1\nSENT:bob", "\x1b]0;owned\x07", "tab\tin", std::string(257, 's'),
  };
  for (const std::string& session : bad_sessions) {
    const Sandbox sandbox;
    const auto result = run_kiv(sandbox, {"setup", "bob"}, {.env = {{"KIV_SESSION_ID", session}}});
    EXPECT_EQ(result.exit_code(), 1) << kiv::escape_for_terminal(session);
    EXPECT_THAT(result.err, HasSubstr("KIV_SESSION_ID"));
    EXPECT_THAT(result.err, Not(HasSubstr("READY:")));
    // The error may quote the session only escaped: no raw control byte besides line feeds, and no
    // forged line that starts with SENT:.
    EXPECT_FALSE(has_control_bytes_but_line_feeds(result.err)) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("\nSENT:")));
    EXPECT_FALSE(fs::exists(sandbox.store())) << kiv::escape_for_terminal(session);
  }
  const Sandbox sandbox;
  // The limit counts bytes: 254 's' plus the two bytes of ü make 256, which is accepted, while 257
  // bytes are refused.
  const std::string longest = std::string(254, 's').append("\xc3\xbc");  // 256 bytes
  EXPECT_EQ(run_kiv(sandbox, {"setup", "bob"}, {.env = {{"KIV_SESSION_ID", longest}}}).exit_code(), 0);
}

TEST(OutsideInput, ARelativeStoreLocationIsRefused) {
  const Sandbox sandbox;
  // First VSK_HOME is relative. Then HOME is relative while VSK_HOME is unset, so HOME is the only
  // place the store location can come from.
  for (const auto& [variable, unset] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"VSK_HOME", {}}, {"HOME", {"VSK_HOME"}}}) {
    const auto result =
        run_kiv(sandbox, {"setup", "bob"},
                {.env = {{variable, "relative/store"}}, .unset = unset, .working_directory = sandbox.home()});
    EXPECT_EQ(result.exit_code(), 1) << variable;
    EXPECT_THAT(result.err, HasSubstr(variable + " must be an absolute path"));
    EXPECT_FALSE(fs::exists(sandbox.home() / "relative")) << variable;
  }
}

#ifndef _WIN32
// Windows has neither a umask nor permission bits: a new directory takes the
// access rules its parent passes on.

// Restores the umask on the way out.
class ScopedUmask {
 public:
  // umask returns the mask it replaces; that mask is kept and put back by the destructor. Copying
  // is deleted so the restore happens exactly once.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// With a umask of 0, every directory the tool creates must still be 0700, including the parents
// made and by it had to create on the way, and its files 0600.
TEST(OutsideInput, TheStoreIsPrivateWhateverTheUmask) {
  const Sandbox sandbox;
  const fs::path store = sandbox.home() / "made" / "by" / "kiv";
  {
    // The umask belongs to the whole process and is inherited by the child. Keeping it in this
    // block restores the mask before the checks and before any later test.
    const ScopedUmask open_to_all(0);
    ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}, {.env = {{"VSK_HOME", store.string()}}}).exit_code(), 0);
    ASSERT_EQ(
        run_kiv(sandbox, {"send", "bob", "alice", "--deferred"}, {.input = "hi", .env = {{"VSK_HOME", store.string()}}})
            .exit_code(),
        0);
  }
  const fs::path perch = store / "kivery" / "bob";
  for (const fs::path& dir : {sandbox.home() / "made", sandbox.home() / "made" / "by", store, store / "kivery", perch,
                              perch / "inbox", perch / "tmp", perch / "deferred"}) {
    EXPECT_EQ(kiv::test_support::permissions(dir), 0700u) << dir;
  }
  EXPECT_EQ(kiv::test_support::permissions(perch / "info.json"), 0600u);
  EXPECT_EQ(kiv::test_support::permissions(perch / "ready"), 0600u);
}
#endif

TEST(OutsideInput, ANonBlockingStandardInputIsWaitedFor) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' anonymous pipes have no non-blocking mode a child could inherit";
#endif
  const Sandbox sandbox;
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  // A 1 MiB body that must arrive whole, with no byte lost or doubled.
  const std::string body(1 << 20, 'i');
  auto sender = start_kiv(sandbox, {"send", "bob", "alice"}, {.input = body, .nonblocking_stdin = true});
  // Nothing is written for a while: the tool finds its input empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // finish supplies the input and waits for the process to end. The message polled afterwards must
  // equal the whole body.
  const auto sent = sender->finish();
  ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  EXPECT_THAT(parse_frames(run_kiv(sandbox, {"poll", "bob", "--once"}).out), ElementsAre(Frame{"alice", body}));
}

// Where standard output cannot be written: a full device; where there is
// none (Windows; a system or container without /dev/full), a pipe whose
// reader has gone.
RunOptions lost_output() {
#ifndef _WIN32
  // Every write to /dev/full fails because the device reports no space.
  if (fs::exists("/dev/full")) return {.stdout_file = "/dev/full"};
#endif
  return {.stdout_reader_gone = true};
}

// Output that cannot be written is a failure, and what depends on it having
// been seen does not happen.
TEST(OutsideInput, CommandsWhoseOutputIsLostFail) {
  const Sandbox sandbox;
  const fs::path registry = sandbox.home() / ".claude" / "LIVE_AGENT_IDS.json";
  fs::create_directories(registry.parent_path());
  std::ofstream(registry) << R"({"ids":[],"last_used":""})";
  // bob exists so list, session-resume and psyche-download each have something to print.
  ASSERT_EQ(run_kiv(sandbox, {"setup", "bob"}).exit_code(), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"session-resume"}, {"live", "psyche-download", "bob"}, {"--help"}}) {
    const auto result = run_kiv(sandbox, args, lost_output());
    EXPECT_EQ(result.exit_code(), 1) << args[0];
    EXPECT_THAT(result.err, HasSubstr("cannot write to standard output")) << args[0];
    EXPECT_THAT(result.err, Not(HasSubstr("DOWNLOADED:"))) << args[0];
  }
  // psyche-download may add bob to the registry only once its output was written; here it never
  // was.
  EXPECT_EQ(read_file(registry), R"({"ids":[],"last_used":""})") << "psyche-download registered bob unseen";
}

TEST(OutsideInput, ListShowsARecordsStateOnOneLineAndCountsOnlyOrdinaryMessages) {
  const Sandbox sandbox;
  // The state holds a tab and a line feed laid out to forge a second list row.
  write_perch(sandbox, "bob",
              R"({"kiv_id":"bob","pid":1,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"",)"
              R"("state":"x\t0\nforged\tlistener"})");
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice"}, {.input = "now"}).exit_code(), 0);
  ASSERT_EQ(run_kiv(sandbox, {"send", "bob", "alice", "--deferred"}, {.input = "later"}).exit_code(), 0);
  // The state is escaped so the row stays on one line: the tab becomes \x09 and the line feed
  // \x0a. The count is 1 because the deferred message is not counted.
  EXPECT_EQ(run_kiv(sandbox, {"list"}).out, "bob\tx\\x090\\x0aforged\\x09listener\t1\n");
}

}  // namespace
