#pragma once

// The program's own record of every child process it has started, so that
// none outlives it. A test program makes one at the top of main and holds it
// to the end; while it exists, Child::spawn enters every child into it.
//
// Each child leads a process group of its own, so ending a child ends what it
// started beside it. A tool can still put a process out of reach of its group
// (a daemon that starts a session of its own); where the system lets a
// process be the reaper of its descendants (Linux), the registry makes this
// program theirs, so such a process is handed to us when its parent ends, and
// is found and ended with the rest. Elsewhere it goes to init and outlives us.
//
// On Windows each child is in a Job Object of its own instead, which holds
// whatever the child starts; the registry keeps every child's job and
// terminates it at its end, and the system terminates it when this program
// ends in any other way.
//
// On POSIX, child groups are never the terminal's foreground group, and a background
// group that reads from the terminal is stopped by SIGTTIN (SIGTTOU for
// changing its settings) until someone continues it: a poller sharing an
// interactive shell's standard input would hang where the same run in CI
// passes. While a registry exists those two signals are ignored, here and in
// every child, and such a read fails at once with EIO instead.

#include "process_id.h"
#include "unique_handle.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace native_kiv::process {

class ChildRegistry {
 public:
  // Installs this registry as the program's; only one may exist at a time.
  ChildRegistry();
  // Ends every child still running, with its group and whatever was handed
  // to us, and reaps them all; then puts back the signal dispositions and
  // the reaper setting it found.
  ~ChildRegistry();
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Ends the groups of the children whose owners let go of them on this
  // thread after they had exited (see Child), and reaps those children; then
  // reaps the processes handed to us that have ended. Until then each stays
  // a zombie, and a long run with a tool that leaves processes behind would
  // fill the process table with them. The case runner calls this on a
  // case's thread at the case's end, so that what a case's tools left in
  // their groups goes with the case, on every system, with a reaper of
  // descendants or without. Nothing on Windows, which has neither zombies
  // nor reapers, and whose jobs end what is left in them.
  void reap_orphans() noexcept;

  // Ends every child the program started, released or not, and everything
  // handed to us, and returns once each child has ended (left for its owner
  // to reap). Any later spawn blocks for good: this is the last thing an
  // interrupted program does before it ends itself.
  void end_all_for_good() noexcept;

  // Ends every child the program started, released or not, and everything
  // handed to us, as end_all_for_good does, but lets later spawns go on:
  // for a run that gives up on the cases still running and goes on.
  void end_all() noexcept;

 private:
  friend class Child;

#ifdef _WIN32
  // What the registry keeps of a child: its id, and its own copies of the
  // process and of its job.
  struct Entry {
    ProcessId pid = kNoProcess;
    UniqueHandle process;
    UniqueHandle job;
  };
#else
  using Entry = ProcessId;
#endif

  // Runs `spawn`, which gives the new child's entry, with the program's
  // registry locked, and enters the child; a registry that is ending blocks
  // here for good instead. Without a registry, runs `spawn` alone. Returns
  // the child's id.
  static ProcessId spawn_registered(const std::function<Entry()>& spawn);
#ifndef _WIN32
  // The child `pid`, which led its group, has exited and is left unreaped,
  // and its owner lets go of it: its group is ended and it is reaped at the
  // next reap_orphans on this thread, or now without a registry. Until it is
  // reaped its id, and so its group's, cannot go to another process.
  static void end_group_of_exited(ProcessId pid) noexcept;
#endif
#ifdef _WIN32
  // The child has been reaped: its id may be reused and must be forgotten.
  // (On POSIX a child is reaped once its group has been ended, and the
  // registry does both: see end_group_of_exited.)
  static void forget(ProcessId pid) noexcept;
  // Whether a registry exists, and so holds every child's job.
  static bool keeps_children() noexcept;
  // Drops what is kept of children that have been reaped and whose jobs
  // are empty. With `mutex_` held.
  void drop_finished() noexcept;
#endif

  // Kills the group of every child entered and every other child of this
  // process, until only entered ones are left, reaping the others; with
  // `reap_entered`, reaps the entered ones as well. On Windows, terminates
  // the job of every child entered, and with `reap_entered` forgets them.
  // With `mutex_` held.
  void end_everything(bool reap_entered) noexcept;

#ifndef _WIN32
  // What the registry changed, to put back at its end.
  struct sigaction previous_ttin_ {};
  struct sigaction previous_ttou_ {};
  // Unused where the system has no reaper of descendants.
  [[maybe_unused]] int was_reaper_ = 0;
#endif

  std::mutex mutex_;
  std::condition_variable never_;
  // Every child started and not yet reaped (released ones included).
  std::vector<Entry> children_;
#ifndef _WIN32
  // Children among them that have exited, whose groups are still to be
  // ended, and the thread their owners let go of them on.
  struct Exited {
    ProcessId pid;
    std::thread::id owner;
  };
  std::vector<Exited> exited_;
#endif
  bool ending_ = false;
};

}  // namespace native_kiv::process
