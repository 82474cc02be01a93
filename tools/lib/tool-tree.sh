# shellcheck shell=sh
# Sourced by the scripts in tools/: which build tree judges which tool. Plain
# POSIX sh, as the scripts a user runs are (tools/run-suite).
#
# The tool's path is compiled into the suite, so each tool gets a tree of its
# own: the bundled kiv is judged from build/default, any other build of the
# tool from build/tool-<hash of its path>, configured once and kept.

# Refuses (with the reason, exit status 2) a path that is not an absolute path
# to an executable file; the caller stops before building anything.
require_tool_path() {
  tool_hint="give the absolute path of a kiv executable, e.g. --kiv /home/me/kiv/build/kiv"
  case $1 in
    "") echo "--kiv needs a path: $tool_hint" >&2 ;;
    *'
'*) echo "--kiv: a path with a line break cannot be built into the suite" >&2 ;;
    /*)
      if [ ! -e "$1" ]; then
        echo "--kiv '$1': no such file" >&2
      elif [ -d "$1" ]; then
        echo "--kiv '$1' is a directory: $tool_hint" >&2
      elif [ ! -f "$1" ] || [ ! -x "$1" ]; then
        echo "--kiv '$1' is not an executable file (is its execute permission set?)" >&2
      else
        return 0
      fi ;;
    *) echo "--kiv '$1' is not an absolute path: $tool_hint" >&2 ;;
  esac
  exit 2
}

# The SHA-256 of standard input in hex, by whichever tool the system has:
# sha256sum (GNU), shasum (Perl's, on macOS), sha256 (FreeBSD); else, as a
# last resort, POSIX's cksum, whose CRC names a tree as well, only another.
sha256_of_input() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256
  elif command -v sha256 >/dev/null 2>&1; then
    sha256 -q
  else
    cksum
  fi | cut -d' ' -f1
}

# The tree, relative to the repository, that judges the tool at the given path.
tool_tree() {
  printf 'build/tool-%s' "$(printf '%s' "$1" | sha256_of_input | cut -c1-12)"
}

# The tool a configured tree judges (its KIV_BIN), or nothing if the tree is
# not configured yet.
tree_tool() {
  if [ -f "$1/CMakeCache.txt" ]; then sed -n 's/^KIV_BIN:[A-Z]*=//p' "$1/CMakeCache.txt"; fi
  return 0
}
