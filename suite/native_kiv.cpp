// native_kiv: end-to-end cases for the kiv tool, run by GoogleTest.
//
// The table below is the whole program: GoogleTest gets the cases in this
// order (ascending by name) under one suite name, so filters, listing,
// reports and sharding work as for any GoogleTest binary; the cases it
// selects run side by side, each on a thread of its own (see
// support/case_registry.h). The tool under test is fixed when the program is
// built (NATIVE_KIV_TOOL, from the CMake setting KIV_BIN); nothing at run
// time changes it.

#include "scenarios/deferred_send.h"
#include "scenarios/delivery.h"
#include "scenarios/identity_resolution.h"
#include "scenarios/poll_and_spool.h"
#include "scenarios/sessions.h"
#include "scenarios/setup_stop_list.h"
#include "support/case_registry.h"
#include "support/suite_run.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <exception>
#include <string_view>

namespace {

using native_kiv::support::CaseEntry;
namespace cases = native_kiv::scenarios;

constexpr std::string_view kToolUnderTest = NATIVE_KIV_TOOL;

const std::array kCases{
    CaseEntry{"deferred_send_does_not_wake_idle_poll", cases::deferred_send_does_not_wake_idle_poll},
    CaseEntry{"native_cleanup_session_empty", cases::native_cleanup_session_empty},
    CaseEntry{"native_deliver", cases::native_deliver},
    CaseEntry{"native_deliver_no_target", cases::native_deliver_no_target},
    CaseEntry{"native_deliver_with_both_args_backward_compat", cases::native_deliver_with_both_args_backward_compat},
    CaseEntry{"native_deliver_without_from_arg_resolution_error",
              cases::native_deliver_without_from_arg_resolution_error},
    CaseEntry{"native_list_empty", cases::native_list_empty},
    CaseEntry{"native_live_commune_with_explicit_id", cases::native_live_commune_with_explicit_id},
    CaseEntry{"native_live_commune_without_self_id_resolution_error",
              cases::native_live_commune_without_self_id_resolution_error},
    CaseEntry{"native_live_psyche_download_without_self_id_resolution_error",
              cases::native_live_psyche_download_without_self_id_resolution_error},
    CaseEntry{"native_live_signoff_with_true_as_first_arg", cases::native_live_signoff_with_true_as_first_arg},
    CaseEntry{"native_poll_and_deliver", cases::native_poll_and_deliver},
    CaseEntry{"native_reboot_without_id_resolution_error", cases::native_reboot_without_id_resolution_error},
    CaseEntry{"native_reply", cases::native_reply},
    CaseEntry{"native_reply_without_my_id_resolution_error", cases::native_reply_without_my_id_resolution_error},
    CaseEntry{"native_send_without_from_resolution_error", cases::native_send_without_from_resolution_error},
    CaseEntry{"native_session_resume_empty", cases::native_session_resume_empty},
    CaseEntry{"native_session_resume_skip_worker", cases::native_session_resume_skip_worker},
    CaseEntry{"native_setup", cases::native_setup},
    CaseEntry{"native_spool_fallback", cases::native_spool_fallback},
    CaseEntry{"native_stop_all", cases::native_stop_all},
    CaseEntry{"native_stop_nonexistent", cases::native_stop_nonexistent},
};

// Runs the cases that `argv`'s GoogleTest options select (narrow or wide
// arguments alike), with the run made first, before any other thread: see
// SuiteRun.
template <typename Character>
int run_suite(int argc, Character** argv) {
  std::exception_ptr failure;
  {
    native_kiv::support::SuiteRun run(kToolUnderTest);
    testing::InitGoogleTest(&argc, argv);
    const native_kiv::support::CaseRegistry registry(kCases, run);
    try {
      return RUN_ALL_TESTS();
    } catch (...) {
      // --gtest_throw_on_failure's: it leaves the program once the run's
      // processes and homes are gone, which an exception nobody catches
      // would not wait for.
      failure = std::current_exception();
    }
  }
  std::rethrow_exception(failure);
}

#ifdef _WIN32
// Failure messages quote the tool's UTF-8 output, which a console shows as
// such only in code page UTF-8; the console's own is put back when the
// program ends normally.
class Utf8Console {
 public:
  Utf8Console() noexcept : previous_(::GetConsoleOutputCP()) { ::SetConsoleOutputCP(CP_UTF8); }
  ~Utf8Console() { ::SetConsoleOutputCP(previous_); }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT previous_;
};
#endif

}  // namespace

#ifdef _WIN32
// Windows hands a program its arguments in UTF-16 (a narrow main would get
// them in the ANSI code page, losing what it cannot show); GoogleTest takes
// them in that form and converts them to UTF-8 itself.
int wmain(int argc, wchar_t** argv) {
  const Utf8Console console;
  return run_suite(argc, argv);
}
#else
int main(int argc, char** argv) { return run_suite(argc, argv); }
#endif
