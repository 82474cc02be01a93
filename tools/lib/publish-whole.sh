# shellcheck shell=bash
# bash, for the CI scripts that source it; see docs/platforms.md.
# Sourced by tools/test-all (and its test): publishing a file that another
# loop waits for.
#   publish_whole FILE    writes its standard input into FILE whole
# The bytes go to a name of their own first, and FILE appears by a rename
# once all of them are written, so a reader that waits for FILE to appear
# never reads it empty or half written.
publish_whole() {
  cat >"$1.part" && mv -f "$1.part" "$1"
}
