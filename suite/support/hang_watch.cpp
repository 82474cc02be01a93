/*
 * Reports long waits on tools from a background thread. watch records a wait under a fresh id and
 * returns a Wait whose destruction erases it. run sleeps until the earliest due notice, writes a
 * notice for each wait past its due time, and moves that time on by the interval. All shared state
 * is guarded by one mutex, and the condition variable is signalled when a wait is added or the
 * watch stops, so run works out its wake-up time again.
 */
#include "hang_watch.h"

#include "program_output.h"
#include "transcript.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

namespace native_kiv::support {

// thread_ is the last member declared, so every other member is built before run starts using it.
HangWatch::HangWatch(ProgramOutput& output) : output_(output), thread_([this] { run(); }) {}

HangWatch::~HangWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// The moved-from Wait is left with a null watch, so only the new Wait ends the wait.
HangWatch::Wait::Wait(Wait&& other) noexcept : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}

HangWatch::Wait::~Wait() {
  if (watch_ != nullptr) watch_->end(id_);
}

HangWatch::Wait HangWatch::watch(std::string_view case_name, process::ProcessId pid,
                                 std::chrono::steady_clock::time_point since, const Transcript& transcript,
                                 const RunRecord& run) {
  std::string what = "pid " + std::to_string(pid) + ":";
  for (const std::string& word : run.command_line) what += " " + word;
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // The first notice is due kFirstNotice after since: a wait begun at time t is reported at t+10
  // s, then at t+40 s, t+70 s and so on.
  waits_.emplace(id, Watched{std::string(case_name), std::move(what), transcript, run, since, since + kFirstNotice});
  changed_.notify_all();
  return Wait(this, id);
}

void HangWatch::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waits_.erase(id);
}

void HangWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [id, watched] : waits_) {
      if (watched.next_notice <= now) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - watched.since);
        std::string notice = "native_kiv: case " + watched.case_name + " is still waiting for ";
        if (const std::optional<std::chrono::steady_clock::duration> exited = watched.run.progress().exited_after) {
          char after[32];
          std::snprintf(after, sizeof after, "%.1f", std::chrono::duration<double>(*exited).count());
          notice += "the output of " + watched.what + ", which exited " + after +
                    " s after its start; a process it left behind holds its output open";
        } else {
          notice += watched.what;
        }
        notice += " (" + std::to_string(waited.count()) + " s so far)\n";
        // The first notice carries the case's transcript: a TIMEOUT that kills
        // the program later leaves it in the log all the same.
        if (watched.next_notice == watched.since + kFirstNotice) {
          try {
            notice += watched.transcript.render();
          } catch (const std::exception&) {
            // The notice goes out without it.
          }
        }
        output_.notice(notice, watched.case_name);
        watched.next_notice += kNoticeInterval;
      }
      next = std::min(next, watched.next_notice);
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace native_kiv::support
