# What this system offers beyond POSIX.1-2017, found by trying it, never by
# the system's name: each result is one line of the generated header
# system_features.h (HAVE_<FACILITY>, 0 or 1), which the code chooses by.
# Where a facility is missing the code takes its plain POSIX form; the
# portable tree (NATIVE_KIV_POSIX_ONLY) takes that form for every one of
# them, as a Unix without Linux's extras would.

option(NATIVE_KIV_POSIX_ONLY
  "Treat every facility beyond POSIX.1-2017 as absent: build as on a Unix that has none of Linux's extras" OFF)

set(system_features
  # pipe2(O_CLOEXEC): a pipe close-on-exec from birth in one call.
  HAVE_PIPE2
  # pidfd_open: a descriptor that becomes readable when a child exits.
  HAVE_PIDFD_OPEN
  # prctl(PR_SET_CHILD_SUBREAPER): orphaned descendants come to us, not to init.
  HAVE_CHILD_SUBREAPER
  # inotify: a directory's changes as events on a descriptor.
  HAVE_INOTIFY
  # renameat2(RENAME_NOREPLACE): a rename that refuses an existing target.
  HAVE_RENAMEAT2_NOREPLACE
  # fcntl(F_FULLFSYNC): a flush that reaches the drive's own medium, where
  # fsync stops at the drive's cache (macOS).
  HAVE_F_FULLFSYNC
  # posix_spawn's POSIX_SPAWN_CLOEXEC_DEFAULT, with addinherit_np for what
  # the child shares of ours: a child that inherits only what it is given.
  HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT
  # posix_spawn_file_actions_addclosefrom_np: a spawn that closes every
  # descriptor from a number on.
  HAVE_POSIX_SPAWN_ADDCLOSEFROM
  # closefrom: every descriptor from a number on closed in one call.
  HAVE_CLOSEFROM
  # /proc with each process's stat, environ and, per thread, its children.
  HAVE_PROC_FILESYSTEM
  # sched_getaffinity: the processors this process may run on.
  HAVE_SCHED_GETAFFINITY
)

if(NATIVE_KIV_POSIX_ONLY OR WIN32)
  foreach(feature IN LISTS system_features)
    set(${feature} 0)
  endforeach()
else()
  include(CheckCXXSymbolExists)
  include(CheckCXXSourceCompiles)
  include(CheckIncludeFileCXX)

  check_cxx_symbol_exists(pipe2 "unistd.h" HAVE_PIPE2)
  # Linked, and in C linkage: glibc 2.36's <sys/pidfd.h> declares it for C++
  # without (process_posix.cpp includes it the same way).
  check_cxx_source_compiles([[
    extern "C" {
    #include <sys/pidfd.h>
    }
    int main() { return pidfd_open(0, 0); }
  ]] HAVE_PIDFD_OPEN)
  check_include_file_cxx(sys/prctl.h HAVE_SYS_PRCTL_H)
  if(HAVE_SYS_PRCTL_H)
    check_cxx_symbol_exists(PR_SET_CHILD_SUBREAPER "sys/prctl.h" HAVE_CHILD_SUBREAPER)
  endif()
  check_include_file_cxx(sys/inotify.h HAVE_SYS_INOTIFY_H)
  if(HAVE_SYS_INOTIFY_H)
    check_cxx_symbol_exists(inotify_init1 "sys/inotify.h" HAVE_INOTIFY)
  endif()
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameat2(AT_FDCWD, "from", AT_FDCWD, "to", RENAME_NOREPLACE); }
  ]] HAVE_RENAMEAT2_NOREPLACE)
  check_cxx_symbol_exists(F_FULLFSYNC "fcntl.h" HAVE_F_FULLFSYNC)
  check_cxx_source_compiles([[
    #include <spawn.h>
    int main() {
      posix_spawn_file_actions_t actions;
      short flags = POSIX_SPAWN_CLOEXEC_DEFAULT;
      return flags + posix_spawn_file_actions_addinherit_np(&actions, 0);
    }
  ]] HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT)
  check_cxx_symbol_exists(posix_spawn_file_actions_addclosefrom_np "spawn.h" HAVE_POSIX_SPAWN_ADDCLOSEFROM)
  check_cxx_symbol_exists(closefrom "unistd.h" HAVE_CLOSEFROM)
  check_cxx_source_compiles([[
    #include <sched.h>
    int main() {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    }
  ]] HAVE_SCHED_GETAFFINITY)
  # A property of the running system, not of its headers: looked at here, on
  # the machine that builds and runs the tests.
  file(GLOB task_children LIST_DIRECTORIES false /proc/self/task/*/children)
  if(EXISTS /proc/self/environ AND EXISTS /proc/self/stat AND task_children)
    set(HAVE_PROC_FILESYSTEM 1)
  endif()
endif()

# POSIX's own, and needed on every Unix: a child's exit read without reaping
# it (the process layer keeps a tool unreaped until its group has been
# ended, so that the group's id cannot go to another process meanwhile).
# Checked, not chosen by: a system without it cannot build the suite.
if(NOT WIN32)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([[
    #include <sys/wait.h>
    int main() {
      siginfo_t info;
      return waitid(P_PID, 0, &info, WEXITED | WNOWAIT | WNOHANG);
    }
  ]] HAVE_WAITID_WNOWAIT)
  if(NOT HAVE_WAITID_WNOWAIT)
    message(FATAL_ERROR "this system's waitid has no WNOWAIT, which the process layer needs")
  endif()
endif()

foreach(feature IN LISTS system_features)
  if(${feature})
    set(${feature} 1)
  else()
    set(${feature} 0)
  endif()
endforeach()
set(present)
foreach(feature IN LISTS system_features)
  if(${feature})
    string(REGEX REPLACE "^HAVE_" "" name "${feature}")
    list(APPEND present ${name})
  endif()
endforeach()
if(present)
  string(REPLACE ";" " " present "${present}")
  message(STATUS "Beyond POSIX.1-2017, this build uses: ${present}")
else()
  message(STATUS "Beyond POSIX.1-2017, this build uses none of Linux's extras")
endif()

# How a program may be linked: statically, and with what it never calls
# dropped, where the linker can. These are not the C library's, but macOS
# has neither (it links no static executable, and drops by -dead_strip), so
# the portable tree does without them too.
if(NATIVE_KIV_POSIX_ONLY)
  set(KIV_LINK_STATIC OFF)
  set(KIV_LINK_GC_SECTIONS OFF)
else()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -static KIV_LINK_STATIC)
  check_linker_flag(CXX -Wl,--gc-sections KIV_LINK_GC_SECTIONS)
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/system_features.h.in" "${CMAKE_BINARY_DIR}/generated/system_features.h" @ONLY)
# The header's one user-facing name: link this to include "system_features.h".
add_library(system_features INTERFACE)
target_include_directories(system_features INTERFACE "${CMAKE_BINARY_DIR}/generated")
# A misspelt HAVE_* is an error where the header is used, not a quiet 0.
target_compile_options(system_features INTERFACE -Wundef)
