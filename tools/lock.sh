# shellcheck shell=bash
# Locks on what the commands share, for bash scripts to source. The one rule:
#
#   a command holds a shared lock on each thing it uses (the root, a build folder, a
#   requirements environment) for as long as it uses it; changing or removing that
#   thing takes the exclusive lock, which waits for (or, where a command may skip the
#   thing, skips) those in use, and says so.
#
# A lock is flock(2) on a file descriptor opened on the lock file; it lasts while that
# descriptor is open anywhere, so a command that execs, or the processes it starts,
# keep it. Whoever removes a thing may unlink its lock file while holding the exclusive
# lock: a command that then gets the lock of the unlinked file opens the file anew. Functions:
#
#   lock_shared FD FILE WHAT      wait for a shared lock on FILE, held on FD
#   lock_exclusive FD FILE WHAT   wait for the exclusive lock on FILE, held on FD
#   try_exclusive FD FILE         take the exclusive lock on FILE on FD if no one holds
#                                 it; fails at once otherwise
#   lock_folder FD DIR WHAT       wait for a shared lock on folder DIR itself, held on FD
#   try_folder FD DIR             take the exclusive lock on folder DIR itself if no one
#                                 holds it; fails at once otherwise
#   unlock FD                     close FD, giving up its lock
#
# A lock file is made where there is none; a folder is only ever opened, never made, so
# that a folder removed meanwhile is not replaced by a file of its name.
#
# While a lock must be waited for, one line says so on stderr ("PROG: waiting for
# WHAT"), and another every 15 s. PROG is $prog (or $lock_prog), or the script's name.
#
# The descriptors, one per kind of thing, so that a command exec'd where another lock is
# held (tools/with-python runs its command in the process that holds the root's) never
# reopens that one: 9 the root; 8 a user's view of it; 7 a requirements environment and
# the arm64 userland; 6 a build folder; 5 ./run's (or with-python's) temporary folder.

_lock_open() {
  local fd=$1 file=$2
  if [ "${_lock_folder:-}" = 1 ]; then
    [ -d "$file" ] && [ ! -L "$file" ] && eval "exec $fd<\"\$file\"" 2>/dev/null
  else
    eval "exec $fd<>\"\$file\"" 2>/dev/null || eval "exec $fd<\"\$file\"" 2>/dev/null
  fi
}

# True when descriptor $1 is still open on the file that path $2 names: a lock file that
# its thing's remover unlinked while this command waited on it locks nothing any more.
_lock_current() {
  [ "$(/usr/bin/stat -L -c %d:%i "/dev/fd/$1" 2>/dev/null)" = "$(/usr/bin/stat -c %d:%i -- "$2" 2>/dev/null)" ]
}

_lock_wait() {
  local mode=$1 fd=$2 file=$3 what=$4 prog=${prog:-${lock_prog:-${0##*/}}} waited=0 said=0
  while :; do
    _lock_open "$fd" "$file" || return 1
    # flock runs with the shell's fd 2 on /dev/null: a cancel that ends it would otherwise
    # have bash report it there with the command's text.
    if ! { /usr/bin/flock -n "$mode" "$fd"; } 2>/dev/null; then
      [ $said = 1 ] || echo "$prog: waiting for $what" >&2
      said=1
      until { /usr/bin/flock -w 15 "$mode" "$fd"; } 2>/dev/null; do
        echo "$prog: still waiting for $what ($((waited += 15)) s)" >&2
      done
    fi
    _lock_current "$fd" "$file" && return 0
  done
}

lock_shared() { _lock_wait -s "$@"; }
lock_exclusive() { _lock_wait -x "$@"; }

try_exclusive() {
  _lock_open "$1" "$2" && /usr/bin/flock -n -x "$1" && _lock_current "$1" "$2"
}

lock_folder() { _lock_folder=1 _lock_wait -s "$@"; }
try_folder() { _lock_folder=1 try_exclusive "$@"; }

unlock() { eval "exec $1>&-"; }
