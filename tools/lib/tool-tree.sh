# Sourced by the scripts in tools/: which build tree judges which tool.
#
# The tool's path is compiled into the suite, so each tool gets a tree of its
# own: the bundled kiv is judged from build/default, any other build of the
# tool from build/tool-<hash of its path>, configured once and kept.

# Refuses (with the reason, exit status 2) a path that is not an absolute path
# to an executable file; the caller stops before building anything.
require_tool_path() {
  local path=$1
  local hint="give the absolute path of a kiv executable, e.g. --kiv /home/me/kiv/build/kiv"
  if [ -z "$path" ]; then
    echo "--kiv needs a path: $hint" >&2
  elif [[ "$path" != /* ]]; then
    echo "--kiv '$path' is not an absolute path: $hint" >&2
  elif [[ "$path" == *$'\n'* ]]; then
    echo "--kiv: a path with a line break cannot be built into the suite" >&2
  elif [ ! -e "$path" ]; then
    echo "--kiv '$path': no such file" >&2
  elif [ -d "$path" ]; then
    echo "--kiv '$path' is a directory: $hint" >&2
  elif [ ! -f "$path" ] || [ ! -x "$path" ]; then
    echo "--kiv '$path' is not an executable file (is its execute permission set?)" >&2
  else
    return 0
  fi
  exit 2
}

# The tree, relative to the repository, that judges the tool at the given path.
tool_tree() {
  printf 'build/tool-%s' "$(printf '%s' "$1" | sha256sum | cut -c1-12)"
}

# The tool a configured tree judges (its KIV_BIN), or nothing if the tree is
# not configured yet.
tree_tool() {
  local cache=$1/CMakeCache.txt
  [ -f "$cache" ] && sed -n 's/^KIV_BIN:[A-Z]*=//p' "$cache"
  return 0
}
