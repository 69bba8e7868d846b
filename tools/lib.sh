# shellcheck shell=bash
# The words every bash script of the tools shares, for them to source: messages, the
# statuses they end with, and the one way a tool removes a folder.
#
#   say TEXT...             TEXT on stderr, after "PROG: " (PROG is $prog, or the
#                           script's name)
#   fail STATUS TEXT...     say TEXT and exit with STATUS, a name of the table below; for
#                           "setup", TEXT is also appended as one paragraph to the file
#                           INVOKE_REGRESS_SETUP_NOTE names, when it is set
#   usage_error TEXT...     fail usage with TEXT and "(see $usage_of --help)"
#   status_of NAME          print the number of status NAME
#   make_stamped DIR        make folder DIR (it must not exist) and stamp it as the tool's
#   temp_folder NAME        make a stamped folder NAME.XXXXXX in TMPDIR; print its path
#   stamped DIR [NAME...]   true when DIR holds the tool's stamp (or a file NAME that
#                           the tool wrote there before stamps were written)
#   remove_made DIR [NAME...]
#                           remove folder DIR if it is empty or stamped: see below
#
# A folder the tools make (a root, a half-made one, its download folder, a requirements
# environment, a run's temporary folder) gets its stamp first, before anything else is
# put there, so that a folder of anyone else's is never taken for one. Removing a folder
# takes its canonical path, and happens only for an empty or stamped folder, never for
# "/" or a path of fewer than two components, never through a symbolic link (the path
# itself or one on the way). What is mounted at or below it is unmounted first, and the
# removal never crosses a mount point: one that stays is named and the folder is left.
# The caller holds the folder's exclusive lock (tools/lock.sh).

# The statuses: one table, by name.
declare -A _statuses=([usage]=2 [setup]=3)

status_of() {
  printf '%s\n' "${_statuses[$1]:?"no status named '$1'"}"
}

say() {
  printf '%s: %s\n' "${prog:-${0##*/}}" "$*" >&2
}

fail() {
  local status
  status=$(status_of "$1")
  shift
  say "$@"
  [ "$status" != "$(status_of setup)" ] || note_setup "$@"
  exit "$status"
}

# Stops with a usage error: TEXT, and where the usage is ($usage_of, the command as typed,
# or the script's name, with --help).
usage_error() {
  fail usage "$* (see ${usage_of:-${0##*/}} --help)"
}

# Appends TEXT, as one line, to the file INVOKE_REGRESS_SETUP_NOTE names, when it is set:
# the reason a set-up fault gives where the rest of stderr is not shown. A warning that
# explains a fault that may follow (a path the root cannot see) is noted too.
note_setup() {
  [ -n "${INVOKE_REGRESS_SETUP_NOTE:-}" ] || return 0
  printf '%s\n' "$(printf '%s' "$*" | /usr/bin/tr '\n' ' ')" >>"$INVOKE_REGRESS_SETUP_NOTE" 2>/dev/null ||
    true
}

# The stamp's name, and what it says.
stamp_name=.made-by-invoke-markup-regress

make_stamped() {
  local dir=$1
  /usr/bin/mkdir -- "$dir" || return 1
  (set -C && printf 'made by the invoke_markup_regress tools; removed by them\n' >"$dir/$stamp_name")
}

# Makes a new stamped folder NAME.XXXXXX (mode 700) in the temporary folder (TMPDIR, or
# /tmp), by its canonical path, and prints that path.
temp_folder() {
  local base dir
  base=$(/usr/bin/realpath -e -- "${TMPDIR:-/tmp}") && dir=$(/usr/bin/mktemp -d "$base/$1.XXXXXX") ||
    return 1
  (set -C && printf 'made by the invoke_markup_regress tools; removed by them\n' >"$dir/$stamp_name") ||
    return 1
  printf '%s\n' "$dir"
}

stamped() {
  local dir=$1 name
  shift
  for name in "$stamp_name" "$@"; do
    [ -f "$dir/$name" ] && [ ! -L "$dir/$name" ] && return 0
  done
  return 1
}

# The mount points at or below folder $1, deepest first, each ending in a NUL:
# /proc/self/mountinfo writes a blank, a tab, a newline and a backslash of a mount point
# in octal (\040), which is decoded here.
mounts_below() {
  local dir=$1 point
  # shellcheck disable=SC2034
  while read -r _id _parent _device _root point _rest; do
    printf -v point '%b' "${point//\\/\\0}"
    if [ "$point" = "$dir" ] || [[ $point == "$dir"/* ]]; then
      printf '%s\0' "$point"
    fi
  done </proc/self/mountinfo | /usr/bin/sort -rz
}

# Removes folder $1 (canonical, absolute) when it is empty or stamped (a file named
# $2... counts as a stamp too); nothing when there is no $1. Anything else stops the
# command with status 3, naming what was left.
remove_made() {
  local dir=$1 point left=()
  shift
  [ -e "$dir" ] || [ -L "$dir" ] || return 0
  [ ! -L "$dir" ] || fail setup "$dir is a symbolic link: it was left as it is"
  [ "$(/usr/bin/realpath -m -- "$dir")" = "$dir" ] ||
    fail setup "$dir is not a canonical path (a symbolic link on the way, a trailing /, //, ..): it was left as it is"
  [[ $dir == /*/* ]] ||
    fail setup "$dir: a folder of fewer than two components is never removed; it was left as it is"
  [ -d "$dir" ] || fail setup "$dir is not a folder: it was left as it is"
  if ! stamped "$dir" "$@" && [ -n "$(/usr/bin/ls -A -- "$dir")" ]; then
    fail setup "$dir holds files that these tools did not make: it was left as it is"
  fi
  while IFS= read -r -d '' point; do
    /usr/bin/umount -l -- "$point" 2>/dev/null || true
  done < <(mounts_below "$dir")
  mapfile -t -d '' left < <(mounts_below "$dir")
  [ ${#left[@]} = 0 ] ||
    fail setup "${left[0]} is still mounted in $dir, which was left as it is; unmount it and run again"
  # Removed from inside the folder, whose path is not read again: the stamp goes last, so
  # that what a removal cut short leaves is still known for the tool's.
  (cd -P -- "$dir" && [ "$(pwd -P)" = "$dir" ] && { stamped . "$@" || [ -z "$(/usr/bin/ls -A)" ]; } &&
    /usr/bin/find . -xdev -mindepth 1 ! -path "./$stamp_name" -delete &&
    /usr/bin/rm -f -- "./$stamp_name") &&
    /usr/bin/rmdir -- "$dir" ||
    fail setup "could not remove $dir"
}
