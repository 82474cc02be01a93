#pragma once

// The watch that names a tool run, or a wait for a poller, that has lasted
// long, on standard error.

#include "process/process.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace native_kiv::support {

class ProgramOutput;
class RunRecord;
class Transcript;

// Says so when the suite has waited long for a tool. No run has a time limit,
// and the CTest TIMEOUT that ends a hung case in CI kills the program without
// a word about why; these notices on standard error are what the CI log then
// shows: the first one with what the case's tool did so far, the later ones
// a line each. They change no verdict.
class HangWatch {
 public:
  // A wait this long is first reported, then again after each interval.
  static constexpr std::chrono::seconds kFirstNotice{10};
  static constexpr std::chrono::seconds kNoticeInterval{30};

  // Starts the thread that writes the notices to `output`, which must
  // outlive the watch.
  explicit HangWatch(ProgramOutput& output);
  // Stops it.
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  // One wait being watched, from its construction to its end.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&&) = delete;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

   private:
    friend class HangWatch;
    Wait(HangWatch* watch, std::uint64_t id) noexcept : watch_(watch), id_(id) {}
    HangWatch* watch_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Watches a wait that began at `since` for the process `pid` of `run`, in
  // the case `case_name`, whose transcript is `transcript` (both must
  // outlive the Wait). A notice says what the run's record knows: still
  // running, or exited with its output held open by a process it left behind.
  Wait watch(std::string_view case_name, process::ProcessId pid, std::chrono::steady_clock::time_point since,
             const Transcript& transcript, const RunRecord& run);

 private:
  struct Watched {
    std::string case_name;
    // "pid <N>: <command line>".
    std::string what;
    const Transcript& transcript;
    const RunRecord& run;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next_notice;
  };

  void run();
  void end(std::uint64_t id);

  ProgramOutput& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watched> waits_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace native_kiv::support
