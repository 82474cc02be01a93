# shellcheck shell=bash
# bash, for the CI scripts that source it; see docs/platforms.md.
# Sourced by tools/soak (and its test): the processes a run left behind, found
# by a mark in their environment, as the self-test finds them
# (suite/selftest/marked_processes.h). Every process a run starts inherits the
# environment given to the run, so one still carrying the run's mark after the
# run is one the run left alive, whatever its name or command line; a process
# started any other way, such as a developer's own poller of the same build,
# carries no mark and is left alone.

# The processes whose environment holds ENTRY ("NAME=value") exactly, one
# "pid (program)" line each. Processes of other users, whose environment we may
# not read, and processes that end meanwhile are passed over.
marked_processes() {
  local entry=$1 environ pid program
  # NUL-separated entries: -z reads each as a line, -x matches it whole.
  # Besides no match at all, an environment that cannot be read is a failure
  # to grep, and neither is one here.
  { grep -lzxF -- "$entry" /proc/[0-9]*/environ 2>/dev/null || true; } | while read -r environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    program=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    printf '%s (%s)\n' "$pid" "$program"
  done
}

# Ends, by pid, the processes whose environment holds ENTRY; one that has gone
# already is no error.
kill_marked() {
  local pid _
  marked_processes "$1" | while read -r pid _; do
    kill -KILL "$pid" 2>/dev/null || true
  done
}
