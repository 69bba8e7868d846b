# shellcheck shell=bash
# The Debian unstable root that the commands run in where the host has no CPython for
# them: which root, building it, adding packages to it, running a command in it, checking
# it and removing it. A bash file that tools/with-python sources; with-python decides
# whether the root is used at all.
#
# Which root: INVOKE_REGRESS_ROOT; else the line "INVOKE_REGRESS_ROOT=PATH" of
# ~/.config/invoke-markup-regress/config (XDG_CONFIG_HOME is honoured), so that one's own
# root is chosen once; else /var/cache/invoke-markup-regress/root, which root builds and
# every user runs in; for a user who is not root, where that one is not complete,
# ~/.cache/invoke-markup-regress/root, built by that user.
#
# Building: as root on a Debian-like host, debootstrap makes the root (minbase, with the
# packages below). A user who is not root builds it without root: apt, with state and
# cache folders of its own beside the root (ROOT.apt), downloads from the Debian archive
# the host's apt uses, switched to unstable (INVOKE_REGRESS_ARCHIVE names another: what
# goes before the suite in a one-line apt source, "[OPTIONS] URI"), the essential packages, the listed ones and what they depend on, exactly in
# the versions of the package lists just fetched; each is unpacked into ROOT.tmp, and
# what the maintainer scripts would have made that the commands need is made by hand or
# run inside the new root through a user namespace: the user and group files, the links
# of update-alternatives, the CA bundle (update-ca-certificates), the linker's cache and
# the byte-compiled standard library. ROOT.tmp then becomes ROOT. A retry downloads
# only what is missing and unpacks only the versions of the lists. --rootless builds
# this way as root too. INVOKE_REGRESS_ROOT_PACKAGES replaces the package list (a
# smaller root, for tests).
#
# Adding packages: a package added to the list below is installed into root's root in
# place (apt-get in the root); a user's own root is built again.
#
# Locks (the rule is in tools/lock.sh): a command running in the root holds a shared lock
# on ROOT.lock for as long as it runs; building, adding packages to or removing the root
# takes the exclusive lock, so it waits (saying so) until the commands in it have ended.
#
# Running: in a private mount namespace (for a user who is not root, in a user namespace
# too, where the root's files are read-only) on an overlay whose upper layer is a tmpfs,
# so nothing a command writes lands in the root. The host folders that must be seen are
# bound at their own paths: the checkout's parent folder, /tmp, the current folder, each
# folder an argument names, the --bind folders, INVOKE_REGRESS_BIND (colon-separated), the
# requirements environments (INVOKE_REGRESS_VENVS, default ROOT.venvs for root and
# ~/.cache/invoke-markup-regress/venvs for others), the arm64 userland of tools/arm64-sysroot
# (INVOKE_REGRESS_ARM64, default ROOT.arm64 for root and ~/.cache/invoke-markup-regress/arm64
# for others), the CPython builds of tools/cpython (INVOKE_REGRESS_CPYTHON, default
# ROOT.cpython, or ~/.cache/invoke-markup-regress/cpython) and the folder of
# INVOKE_REGRESS_SETUP_NOTE; except where the root has files of its own (/usr, /etc, ...).
# The overlay is mounted on a view folder: ROOT.view for root, and for other users a
# private one made for the run (mode 700, under XDG_RUNTIME_DIR or
# ~/.cache/invoke-markup-regress/views).
#
# Files beside the root: ROOT.lock, ROOT.log (the last build's log), ROOT.tmp (a build
# not finished), ROOT.apt (the rootless build's apt state and downloads), ROOT.venvs and
# ROOT.view. "tools/with-python --remove-root" removes the root and these (not the
# requirements environments).

# The system folders are searched too, whatever PATH the user has: chroot, debootstrap,
# ldconfig and the like live in sbin.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
# shellcheck source=tools/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=tools/lock.sh
. "$(dirname "${BASH_SOURCE[0]}")/lock.sh"
prog=with-python

# The checkout these tools are in, and the CPython versions the module supports (those
# of the table of builds).
tools_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
supported=$("$tools_checkout/tools/builds" --where arch=x86_64 --where config=release --words key)

shared_root=/var/cache/invoke-markup-regress/root
config_file=${XDG_CONFIG_HOME:-$HOME/.config}/invoke-markup-regress/config
user_cache=${XDG_CACHE_HOME:-$HOME/.cache}/invoke-markup-regress

# Packages of the root. Adding one here installs it into an existing root on the next
# command.
packages=(python3.14-dev python3.14-dbg python3.14-venv python3.13-dev python3.13-venv
          python3.15-dev python3.15-dbg python3.15-venv g++ cmake make
          python3-pytest python3-hypothesis python3-junitparser valgrind clang-format
          clang-tidy ruff python3-pytest-xdist python3-auditwheel g++-aarch64-linux-gnu
          qemu-user shellcheck)
if [ -n "${INVOKE_REGRESS_ROOT_PACKAGES:-}" ]; then
  read -r -a packages <<<"$INVOKE_REGRESS_ROOT_PACKAGES"
fi
# The Debian release of the root: unstable, or the one INVOKE_REGRESS_ROOT_SUITE names (the
# old-glibc root of tools/old-glibc is a bullseye one).
suite=${INVOKE_REGRESS_ROOT_SUITE:-sid}

# The root the config file names, if it names one; a line it cannot read is an error.
configured_root() {
  local line
  [ -f "$config_file" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      '' | '#'*) ;;
      INVOKE_REGRESS_ROOT=/*) printf '%s\n' "${line#INVOKE_REGRESS_ROOT=}" ;;
      *) fail usage "$config_file: cannot read the line '$line' (the file holds INVOKE_REGRESS_ROOT=/absolute/path)" ;;
    esac
  done <"$config_file" | tail -n 1
}

# Sets root (the root to use), chosen_by (what chose it) and own (1 when this user builds
# and owns it, 0 for the root that root builds for everyone).
choose_root() {
  own=0
  if [ -n "${INVOKE_REGRESS_ROOT:-}" ]; then
    root=$INVOKE_REGRESS_ROOT chosen_by=INVOKE_REGRESS_ROOT
  else
    root=$(configured_root)
    chosen_by=$config_file
    if [ -z "$root" ]; then
      root=$shared_root chosen_by=''
      if [ "$(id -u)" != 0 ] && ! root_complete; then
        root=$user_cache/root
      fi
    fi
  fi
  # Canonical before anything is named after it: ROOT.lock, ROOT.tmp, ... of another
  # spelling of the same folder (a trailing "/", "//", "..", a linked parent) would be
  # other files.
  root=$(realpath -m -- "$root")
  [[ $root == /*/* ]] ||
    fail usage "the root ${root}${chosen_by:+ (chosen by $chosen_by)} is a folder of fewer than two components; choose a folder of its own, such as /var/cache/invoke-markup-regress/root"
  if [ "$(id -u)" != 0 ] && { [ ! -e "$root" ] || [ -O "$root" ]; }; then
    own=1
  fi
}

stamp_text() {
  printf '%s\n' "${packages[@]}"
}

# True when the root is built and holds every listed package.
root_complete() {
  [ -f "$root/.provisioned" ] && ! stamp_text | grep -qvxF -f "$root/.provisioned"
}

# The listed packages the root lacks, on one line.
root_missing() {
  stamp_text | grep -vxF -f "$root/.provisioned" | tr '\n' ' ' | sed 's/ $//' || true
}

can_provision() {
  [ "$(id -u)" = 0 ] && [ -f /etc/debian_version ] && command -v apt-get >/dev/null 2>&1
}

# True when this user may make a user namespace with a mount namespace in it.
user_namespaces() {
  unshare --user --map-root-user --mount true 2>/dev/null
}

# Runs "$@" inside folder $1 (a root being made) as its root: through a user namespace
# for a user who is not root.
in_new_root() {
  local top=$1; shift
  # The host's TMPDIR is no folder of the new root: its own /tmp is.
  mkdir -p "$top/tmp" && chmod 1777 "$top/tmp" || return 1
  if [ "$(id -u)" = 0 ]; then
    TMPDIR=/tmp chroot "$top" "$@"
  else
    TMPDIR=/tmp unshare --user --map-root-user chroot "$top" "$@"
  fi
}

# Removes folder $1 (a root, whole or half-made, or the build's download folder) if the
# tool made it (tools/lib.sh: remove_made); a complete root made before stamps were
# written counts by its packages' stamp. A folder of the user's that the root's setting
# names by mistake is left as it is. The caller holds the root's exclusive lock.
remove_tree() {
  local dir=$1
  if [ -e "$dir" ] && [ ! -L "$dir" ] && [ -d "$dir" ] && [ -n "$(ls -A -- "$dir" 2>/dev/null)" ] &&
    ! stamped "$dir" .provisioned; then
    fail setup "$dir${chosen_by:+ (chosen by $chosen_by)} holds files of its own and is no root: it was left as it is; choose a folder for the root that does not exist yet"
  fi
  remove_made "$dir" .provisioned
}

# What a build that did not finish left beside the root, with sizes, on one line.
leftovers() {
  local f found=()
  for f in "$root.tmp" "$root.apt"; do
    [ -e "$f" ] && found+=("$f ($(du -sh "$f" 2>/dev/null | cut -f1))")
  done
  [ ${#found[@]} = 0 ] || printf '%s\n' "${found[*]}"
}

# Copies debootstrap's output to the log, saying on stderr when each stage starts.
stages() {
  local line said=' '
  while IFS= read -r line; do
    printf '%s\n' "$line"
    local stage=''
    case "$line" in
      "I: Retrieving InRelease"* | "I: Retrieving Release"* | "I: Retrieving Packages"*)
        stage="fetching the package lists" ;;
      "I: Retrieving "*) stage="downloading the packages" ;;
      "I: Extracting "*) stage="unpacking the base system" ;;
      "I: Installing core packages"*) stage="installing the core packages" ;;
      "I: Unpacking "*) stage="unpacking the packages" ;;
      "I: Configuring "*) stage="configuring the packages" ;;
      "I: Base system installed"*) stage="the root is made" ;;
    esac
    if [ -n "$stage" ] && [[ $said != *" $stage "* ]]; then
      echo "with-python: $stage" >&2
      said+="$stage "
    fi
  done
}

# Builds the root as root with debootstrap. The caller holds the exclusive lock.
debootstrap_build() {
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "with-python: installing debootstrap" >&2
    apt-get -o Acquire::Check-Valid-Until=false update -qq >&2 ||
      fail setup "apt-get update failed; check the host's package sources"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2 ||
      fail setup "could not install debootstrap; install it by hand and run again"
  fi
  local what="Debian unstable root with CPython $supported"
  [ "$suite" = sid ] || what="Debian $suite root"
  echo "with-python: building a $what in $root (a few minutes, once)" >&2
  remove_tree "$root.tmp"
  remove_tree "$root"
  make_stamped "$root.tmp" || fail setup "cannot make $root.tmp"
  local list
  list=$(IFS=,; echo "${packages[*]}")
  # In a mount namespace of its own: what debootstrap mounts in the new root (/proc,
  # /sys) goes with its last process, however it ends.
  # TMPDIR=/tmp: the maintainer scripts run in the new root, where the host's TMPDIR is
  # no folder.
  if ! TMPDIR=/tmp unshare --mount --propagation private \
    debootstrap --variant=minbase --include="$list" "$suite" "$root.tmp" 2>&1 | stages >"$root.log"; then
    tail -n 20 "$root.log" >&2
    fail setup "debootstrap failed (full log: $root.log); fix the cause and run again"
  fi
  stamp_text >"$root.tmp/.provisioned"
  mv "$root.tmp" "$root"
}

# Installs the listed packages that root's root lacks, in place. The caller holds the
# exclusive lock, so no command runs in the root meanwhile.
add_packages() {
  echo "with-python: adding packages to $root: $(root_missing)" >&2
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # dpkg --configure -a first finishes an install that a killed run left half-done.
  TMPDIR=/tmp chroot "$root" /bin/sh -c 'DEBIAN_FRONTEND=noninteractive dpkg --configure -a && apt-get -o Acquire::Check-Valid-Until=false update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"' \
    sh "${packages[@]}" >&2 || fail setup "could not install packages into $root"
  { cat "$root/.provisioned"; stamp_text; } | sort -u >"$root/.provisioned.new"
  mv "$root/.provisioned.new" "$root/.provisioned"
}

# What goes before the suite in the apt source line of the archive to build from:
# INVOKE_REGRESS_ARCHIVE, or the archive the host's apt fetches its own Debian release
# from (the first "deb" source, one-line or deb822, for the host's code name), with the
# keyring it names, if any.
archive_source() {
  if [ -n "${INVOKE_REGRESS_ARCHIVE:-}" ]; then
    printf '%s\n' "$INVOKE_REGRESS_ARCHIVE"
    return 0
  fi
  local found uri key
  found=$(host_archive) || return 1
  read -r uri key <<<"$found"
  printf '%s\n' "${key:+[signed-by=$key] }$uri"
}

# The host's archive for its own release, and its keyring: "URI [KEYRING]".
host_archive() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v want="$codename" '$1 == "deb" {
        i = 2; key = ""
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) break
          }
          i++
        }
        if ($(i + 1) == want) print $i, key
      }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk -v want="$codename" 'BEGIN { RS = ""; FS = "\n" } {
        types = uris = suites = key = ""; enabled = "yes"
        for (n = 1; n <= NF; n++) {
          if ($n ~ /^#/ || $n !~ /:/) continue
          name = tolower(substr($n, 1, index($n, ":") - 1)); value = substr($n, index($n, ":") + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", value)
          if (name == "types") types = value; else if (name == "uris") uris = value
          else if (name == "suites") suites = value; else if (name == "enabled") enabled = tolower(value)
          else if (name == "signed-by" && value ~ /^\//) key = value
        }
        if (enabled != "no" && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " want " ")) {
          split(uris, uri, " "); print uri[1], key
        }
      }'
  } | head -n 1 | grep .
}

# The file names apt gives the .debs it would install with options "$@" (its simulation
# of the install into an empty system), one a line: name_version_arch.deb, with the
# epoch's ":" written "%3a".
planned_debs() {
  apt-get "$@" | sed -n 's/^Inst \([^ :]*\)\(:[^ ]*\)\? (\([^ ]*\) [^[]*\[\([^]]*\)\]).*/\1_\3_\4.deb/p' |
    sed 's/:/%3a/g'
}

# Builds the root without debootstrap, as a user who is not root can (see the header).
# Says when each stage starts; on failure prints the stage that failed and returns 1. The
# caller holds the exclusive lock.
rootless_build() {
  local source apt=$root.apt tmp=$root.tmp
  source=$(archive_source) || { echo "finding a Debian source in the host's apt sources"; return 1; }
  echo "with-python: building a Debian unstable root with CPython $supported in $root as $(id -un), without root (once: it downloads about 650 MB and takes 2.5 GB)" >&2
  : >"$root.log"
  # What an earlier attempt downloaded is kept: the download folder is made (and
  # stamped) only where there is none.
  { [ -d "$apt" ] || make_stamped "$apt"; } && make_stamped "$tmp" &&
    mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/empty" ||
    { echo "making $apt and $tmp"; return 1; }
  : >"$apt/state/status"
  echo "deb $source $suite main" >"$apt/sources.list"
  local opts=(-o Dir::State="$apt/state" -o Dir::State::status="$apt/state/status"
              -o Dir::Cache="$apt/cache" -o Dir::Etc::SourceList="$apt/sources.list"
              -o Dir::Etc::SourceParts="$apt/empty" -o Dir::Etc::Preferences="$apt/empty/none"
              -o Dir::Etc::PreferencesParts="$apt/empty" -o Debug::NoLocking=1
              -o APT::Sandbox::User="$(id -un)" -o APT::Install-Recommends=false
              -o APT::Architectures="$(dpkg --print-architecture)"
              -o Acquire::Check-Valid-Until=false)
  echo "with-python: fetching the package lists" >&2
  apt-get "${opts[@]}" update >>"$root.log" 2>&1 || { echo "fetching the package lists from ${source##* }"; return 1; }
  local essential
  essential=$(apt-cache "${opts[@]}" dumpavail 2>>"$root.log" |
    awk 'BEGIN { RS = "" } /(^|\n)(Priority: required|Essential: yes)(\n|$)/ {
      sub(/^Package: /, ""); sub(/\n.*/, ""); print }' | sort -u)
  [ -n "$essential" ] || { echo "reading the package lists"; return 1; }
  # What the lists just fetched give, in their versions. Any other .deb in the download
  # folder (from an earlier attempt, of an older version) goes first.
  local planned
  # shellcheck disable=SC2086
  planned=$(planned_debs "${opts[@]}" -s install $essential "${packages[@]}" 2>>"$root.log") &&
    [ -n "$planned" ] || { echo "resolving the packages to install"; return 1; }
  local deb
  for deb in "$apt"/cache/archives/*.deb; do
    [ -e "$deb" ] || continue
    grep -qxF -- "$(basename "$deb")" <<<"$planned" || rm -f -- "$deb"
  done
  echo "with-python: downloading the packages" >&2
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get "${opts[@]}" install --download-only -y -q \
    $essential "${packages[@]}" >>"$root.log" 2>&1 || { echo "downloading the packages"; return 1; }
  echo "with-python: unpacking the packages" >&2
  local d name
  for d in bin sbin lib lib64; do
    mkdir -p "$tmp/usr/$d" && ln -sfn "usr/$d" "$tmp/$d" || { echo "making /$d"; return 1; }
  done
  while IFS= read -r name; do
    deb=$apt/cache/archives/$name
    [ -f "$deb" ] || { echo "unpacking $name, which apt did not download"; return 1; }
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$tmp" ||
      { echo "unpacking $name"; return 1; }
  done <<<"$planned"
  echo "with-python: configuring the packages" >&2
  configure_unpacked "$tmp" "$apt/cache/archives" "$planned" || return 1
  stamp_text >"$tmp/.provisioned"
  mv "$tmp" "$root" || { echo "moving $tmp to $root"; return 1; }
  (remove_made "$apt") || { echo "removing the downloads in $apt"; return 1; }
  echo "with-python: the root is made" >&2
}

# Makes in the unpacked root $1 what the maintainer scripts of the packages (the .debs
# named in $3, one a line, in folder $2) would make that the commands need. On failure
# prints what failed and returns 1.
configure_unpacked() {
  local top=$1 debs=$2 planned=$3 f link target name
  for f in passwd group; do
    [ -e "$top/etc/$f" ] || cp "$top/usr/share/base-passwd/$f.master" "$top/etc/$f" ||
      { echo "making /etc/$f"; return 1; }
  done
  [ -e "$top/usr/bin/sh" ] || ln -s dash "$top/usr/bin/sh"
  while read -r link target; do
    [ -e "$top$link" ] || [ -L "$top$link" ] || [ ! -e "$top$target" ] || ln -s "$target" "$top$link"
  done < <(while IFS= read -r name; do
             dpkg-deb --ctrl-tarfile "$debs/$name" | tar -xO ./postinst 2>/dev/null || true
           done <<<"$planned" | sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' |
             sed -n 's|.*update-alternatives.*--install[[:space:]]\+\(/[^[:space:]$]*\)[[:space:]]\+[^[:space:]$]\+[[:space:]]\+\(/[^[:space:]$]*\).*|\1 \2|p')
  in_new_root "$top" /usr/sbin/ldconfig >>"$root.log" 2>&1 ||
    { echo "running ldconfig in the root"; return 1; }
  # The CA bundle that pip and ensurepip load: every certificate the package ships is
  # trusted, as its maintainer script sets up by default.
  if [ -x "$top/usr/sbin/update-ca-certificates" ]; then
    (cd "$top/usr/share/ca-certificates" && find . -name '*.crt' | sed 's|^\./||' | LC_ALL=C sort) \
      >"$top/etc/ca-certificates.conf" || { echo "listing the CA certificates"; return 1; }
    in_new_root "$top" /usr/sbin/update-ca-certificates --fresh >>"$root.log" 2>&1 &&
      [ -s "$top/etc/ssl/certs/ca-certificates.crt" ] ||
      { echo "making the CA bundle (update-ca-certificates) in the root"; return 1; }
  fi
  # The byte code of each interpreter's standard library, which its package would have
  # compiled: without it every interpreter start compiles what it imports anew. One
  # interpreter at a time each, all of them at once. A file that does not compile is
  # only noted in the log: the interpreter compiles it when it is imported.
  local py pids=() pid
  for py in "$top"/usr/bin/python3.[0-9]*; do
    [[ $py =~ /python3\.[0-9]+$ ]] && [ -x "$py" ] || continue
    in_new_root "$top" "${py#"$top"}" -m compileall -q -x '/(test|tests|idlelib)/' \
      "/usr/lib/${py##*/}" >>"$root.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || echo "(some files did not compile)" >>"$root.log"; done
}

# Makes sure the root is complete, building it or adding packages as needed, and leaves
# a shared lock on it held on fd 9 for the command that runs in it. $1 is the CPython
# version the command wants (for the messages); $2 is 1 to build the root without root
# even as root.
ready_root() {
  local version=$1 rootless=$2 failed
  mkdir -p "$(dirname "$root")" 2>/dev/null || true
  while :; do
    lock_shared 9 "$root.lock" "the root $root" ||
      fail setup "cannot open the root's lock file $root.lock"
    root_complete && return 0
    unlock 9
    if [ $own = 1 ] || [ "$rootless" = 1 ]; then
      user_namespaces || [ "$(id -u)" = 0 ] ||
        no_way "$version" "the root at $root is not there (or lacks packages) and only root can build it, as this host does not let a user who is not root make a user namespace (unshare --user --map-root-user --mount)"
      lock_exclusive 9 "$root.lock" "the commands running in $root to end, to build it again"
      if ! root_complete; then
        # Here, not in the build's subshell: a folder that is not the tool's stops the
        # command with its own message.
        remove_tree "$root.tmp"
        remove_tree "$root"
        [ ! -e "$root.apt" ] || [ -L "$root.apt" ] || stamped "$root.apt" ||
          [ -z "$(ls -A -- "$root.apt" 2>/dev/null)" ] ||
          fail setup "$root.apt holds files that these tools did not make: it was left as it is; move it away and run again"
        failed=$(rootless_build) ||
          no_way "$version" "building the root at $root as $(id -un) failed${failed:+ at ${failed//$'\n'/; }}$([ ! -s "$root.log" ] || echo " (log: $root.log)")"
      fi
    elif can_provision; then
      lock_exclusive 9 "$root.lock" "the commands running in $root to end, to change it"
      if [ ! -f "$root/.provisioned" ]; then
        debootstrap_build
      elif ! root_complete; then
        add_packages
      fi
    else
      no_way "$version" "the root at $root lacks packages ($(root_missing)) and only root can add them"
    fi
    unlock 9
  done
}

# What to do on a host where nothing works, for a command that wants CPython $1, which
# cannot run because $2: said once, status 3.
no_way() {
  local wanted=$1
  fail setup "CPython $wanted with its headers was not found, and $2. What works: set
INVOKE_REGRESS_PYTHON to a CPython $wanted with its headers (python$wanted and
python$wanted-dev; python$wanted-dbg for the debug build; the supported versions are
$supported), with g++ and CMake 3.25 or newer on PATH; or run the first command once as
root on this Debian host, which builds the root at $shared_root that every user can then run in
(through an unprivileged user namespace)."
}

# The host folder that path $1 (relative to the current folder) needs: the folder itself,
# a file's folder, or the nearest existing parent of a path not made yet. Prints nothing
# for a text that names nothing below /.
folder_for() {
  local p=$1
  [ -n "$p" ] && [[ $p != *$'\n'* ]] || return 0
  [[ $p == /* ]] || p=$PWD/$p
  while [ ! -e "$p" ]; do
    [ "$p" = / ] && return 0
    p=$(dirname "$p")
  done
  [ -d "$p" ] || p=$(dirname "$p")
  p=$(realpath -e "$p" 2>/dev/null) || return 0
  # In a virtual environment (its bin/, a file there): the whole environment, whose
  # pyvenv.cfg and lib/ its interpreter needs.
  local up=$p
  while [ "$up" != / ]; do
    if [ -f "$up/pyvenv.cfg" ]; then
      p=$up
      break
    fi
    up=$(dirname "$up")
  done
  printf '%s\n' "$p"
}

# The paths that requirements file $1 names, and those of the files it reaches through
# -r and -c, one a line: the files themselves, file URLs, absolute paths, and -f
# (--find-links) folders; each relative path taken from the folder of the file that
# names it, as pip reads them.
requirement_paths() {
  local file=$1 seen=${2:-} line word words dir next
  file=$(realpath -e -- "$file" 2>/dev/null) || return 0
  [[ $seen != *$'\n'"$file"$'\n'* ]] || return 0
  seen+=$'\n'"$file"$'\n'
  printf '%s\n' "$file"
  dir=$(dirname -- "$file")
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%[[:space:]]#*}
    [[ $line != '#'* ]] || continue
    read -r -a words <<<"$line"
    next=''
    for word in "${words[@]}"; do
      case $word in
        -r | --requirement | -c | --constraint) next='file'; continue ;;
        -f | --find-links | -e | --editable) next='path'; continue ;;
        -r?* | -c?*) word=${word:2}; next='file' ;;
        -f?* | -e?*) word=${word:2}; next='path' ;;
        --requirement=* | --constraint=*) word=${word#*=}; next='file' ;;
        --find-links=* | --editable=*) word=${word#*=}; next='path' ;;
      esac
      case $word in
        file://localhost/*) word=${word#file://localhost} ;;
        file://*) word=${word#file://} ;;
        file:*) word=${word#file:} ;;
      esac
      if [ "$next" = file ]; then
        [[ $word == /* ]] || word=$dir/$word
        requirement_paths "$word" "$seen"
      elif [[ $word == /* ]]; then
        printf '%s\n' "$word"
      elif [ "$next" = path ] && [[ $word != *://* ]]; then
        printf '%s\n' "$dir/$word"
      fi
      next=''
    done
  done <"$file"
}

# True when host folder $1 may be shown at its own path in the root: it is not the root
# or in it, and the root has no files of its own there. (A parent of the root may be
# shown: the root is then seen inside itself, read-only for a user.)
bindable() {
  local d=$1
  [[ $d/ != "$root"/* ]] || return 1
  if [ -e "$root$d" ] || [ -L "$root$d" ]; then
    [ -d "$root$d" ] && [ ! -L "$root$d" ] && [ -z "$(ls -A "$root$d" 2>/dev/null)" ]
  fi
}

# True when folder $1 is one of folders $2... or below one.
seen_in() {
  local d=$1 b
  shift
  [ -n "$d" ] || return 1
  for b in "$@"; do [[ $d/ == "$b"/* ]] && return 0; done
  return 1
}

# The requirements environments' cache of a command in the root.
root_venvs() {
  if [ "$(id -u)" = 0 ]; then
    realpath -m -- "${INVOKE_REGRESS_VENVS:-$root.venvs}"
  else
    realpath -m -- "${INVOKE_REGRESS_VENVS:-$user_cache/venvs}"
  fi
}

# The arm64 userland's cache (tools/arm64-sysroot) of a command in the root.
root_arm64() {
  if [ "$(id -u)" = 0 ]; then
    realpath -m -- "${INVOKE_REGRESS_ARM64:-$root.arm64}"
  else
    realpath -m -- "${INVOKE_REGRESS_ARM64:-$user_cache/arm64}"
  fi
}

# The cache of CPython builds made from source (tools/cpython) of a command in the root.
root_cpython() {
  if [ "$(id -u)" = 0 ]; then
    realpath -m -- "${INVOKE_REGRESS_CPYTHON:-$root.cpython}"
  else
    realpath -m -- "${INVOKE_REGRESS_CPYTHON:-$user_cache/cpython}"
  fi
}

# A private view folder for a user's run (mode 700, a name no one else can guess), held
# with a lock on fd 8 so that a later run's clean-up leaves it alone; the views of runs
# that have ended are removed. A clean-up may remove the new folder before its lock is
# taken; another one is made then.
private_view() {
  local base=$user_cache/views old tries=0
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ] &&
    [ -w "$XDG_RUNTIME_DIR" ]; then
    base=$XDG_RUNTIME_DIR/invoke-markup-regress
  fi
  (umask 077 && mkdir -p -- "$base") 2>/dev/null && [ -O "$base" ] ||
    fail setup "cannot make the private folder $base (or it is not $(id -un)'s)"
  clean_views "$base"
  while :; do
    view=$(mktemp -d "$base/view.XXXXXXXXXX") || fail setup "cannot make a folder in $base"
    lock_folder 8 "$view" "$view" && return 0
    [ -e "$view" ] || [ $((tries += 1)) -ge 5 ] || continue
    fail setup "cannot lock $view"
  done
}

# Removes from folder $1 the views of runs that have ended: an empty view folder that no
# run holds, and an empty file of a view's name older than a minute (which older versions
# left where two clean-ups raced).
clean_views() {
  local base=$1 old
  while IFS= read -r -d '' old; do
    if [ -d "$old" ] && [ ! -L "$old" ]; then
      (try_folder 7 "$old" && rmdir -- "$old") 2>/dev/null || true
    else
      rm -f -- "$old" 2>/dev/null || true
    fi
  done < <(find "$base" -mindepth 1 -maxdepth 1 -name 'view.*' -user "$(id -u)" \
             \( -type d -o -type f -empty -mmin +1 \) -print0 2>/dev/null)
}

# Runs a command inside the root (see the header), holding the shared lock that
# ready_root took on fd 9 until the command ends:
#
#   in_root [--bind DIR]... [--requirements FILE]... [--] COMMAND [ARG...]
in_root() {
  local venvs view namespace=(--mount --propagation private) as_user=0 bind_dirs=()
  local requirement_files=()
  while [ $# -gt 0 ]; do
    case $1 in
      --bind) bind_dirs+=("$2"); shift 2 ;;
      --requirements) requirement_files+=("$2"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  venvs=$(root_venvs)
  if [ "$(id -u)" = 0 ]; then
    view=$root.view
    mkdir -p "$view" || fail setup "cannot make '$view'"
  else
    private_view
    namespace=(--user --map-root-user "${namespace[@]}") as_user=1
  fi
  INVOKE_REGRESS_ARM64=$(root_arm64)
  INVOKE_REGRESS_CPYTHON=$(root_cpython)
  export INVOKE_REGRESS_ARM64 INVOKE_REGRESS_CPYTHON
  mkdir -p "$venvs" "$INVOKE_REGRESS_ARM64" "$INVOKE_REGRESS_CPYTHON" ||
    fail setup "cannot make '$venvs', '$INVOKE_REGRESS_ARM64' or '$INVOKE_REGRESS_CPYTHON'"
  local shown=("$(dirname "$tools_checkout")" /tmp "$PWD" "$venvs" "$INVOKE_REGRESS_ARM64"
               "$INVOKE_REGRESS_CPYTHON" "${bind_dirs[@]}")
  [ -z "${INVOKE_REGRESS_SETUP_NOTE:-}" ] || shown+=("$INVOKE_REGRESS_SETUP_NOTE")
  [ -z "${TMPDIR:-}" ] || [ ! -d "$TMPDIR" ] || shown+=("$TMPDIR")
  local extra arg named=()
  if [ -n "${INVOKE_REGRESS_BIND:-}" ]; then
    IFS=: read -r -a extra <<<"$INVOKE_REGRESS_BIND"
    shown+=("${extra[@]}")
  fi
  for arg in "${requirement_files[@]}"; do
    mapfile -t extra < <(requirement_paths "$arg")
    named+=("${extra[@]}")
  done
  shown+=("${named[@]}")
  for arg in "$@"; do
    shown+=("$arg")
    [[ $arg == -*=* ]] && shown+=("${arg#*=}")
  done
  # Parents come first; a folder under one already shown is shown with it.
  local binds=() d b under
  while IFS= read -r d; do
    [ -n "$d" ] && bindable "$d" || continue
    under=0
    for b in "${binds[@]}"; do [[ $d/ == "$b"/* ]] && under=1 && break; done
    [ $under = 1 ] || binds+=("$d")
  done < <(for arg in "${shown[@]}"; do
             d=$(folder_for "$arg")
             [ -z "$d" ] || printf '%d %s\n' "${#d}" "$d"
           done | sort -n -s | cut -d' ' -f2-)
  # A path the requirements name that the root still cannot see (it is where the root
  # has files of its own) is said, with what would show it.
  local unseen
  for arg in "${named[@]}"; do
    [ -e "$arg" ] || continue
    seen_in "$(folder_for "$arg")" "${binds[@]}" && continue
    unseen="$arg, named in the requirements, is not seen in the root, which sees the host's ${binds[*]}; a folder listed in INVOKE_REGRESS_BIND (colon-separated) is seen too, where the root has no files of its own"
    say "$unseen"
    note_setup "$unseen"
  done
  # Inside, the temporary folder is the host's TMPDIR where it is seen, else the root's.
  local temp=/tmp
  if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && seen_in "$(realpath -e -- "$TMPDIR")" "${binds[@]}"; then
    temp=$(realpath -e -- "$TMPDIR")
  fi
  export TMPDIR=$temp
  exec unshare "${namespace[@]}" bash -c '
    set -e
    root=$1 view=$2 cwd=$3 venvs=$4 as_user=$5 nbinds=$6; shift 6
    mount -t tmpfs -o mode=755 tmpfs "$view"
    mkdir "$view/upper" "$view/work" "$view/merged"
    mount -t overlay overlay \
      -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
    top=$view/merged
    for ((i = 0; i < nbinds; i++)); do
      d=$1; shift
      if mkdir -p "$top$d" 2>/dev/null; then
        mount --rbind "$d" "$top$d" || true
      elif [ "$as_user" = 1 ]; then
        # In a user namespace the overlay cannot copy up a folder that the root owns, so
        # no folder is made in one: a folder on the way that is empty in the root (such
        # as /var/tmp) gets a layer of its own to make it in.
        p=$d
        while [ ! -d "$top$p" ]; do p=$(dirname "$p"); done
        if [ "$p" != / ] && [ -z "$(ls -A "$top$p")" ] && mount -t tmpfs tmpfs "$top$p" &&
          mkdir -p "$top$d"; then
          mount --rbind "$d" "$top$d" || true
        fi
      fi
    done
    # The host name service, so that pip reaches an index as it does on the host.
    for f in /etc/resolv.conf /etc/hosts; do
      [ -f "$f" ] || continue
      if [ -f "$top$f" ] && [ ! -L "$top$f" ]; then
        mount --bind "$f" "$top$f" || true
      else
        rm -f "$top$f" && touch "$top$f" && mount --bind "$f" "$top$f" || true
      fi
    done
    if [ "$as_user" = 1 ]; then
      # A new /proc needs a PID namespace of its own; the host'"'"'s is shown instead.
      mount --rbind /proc "$top/proc"
      mount -t tmpfs -o mode=700 tmpfs "$top/root"
    else
      mount -t proc proc "$top/proc"
    fi
    mount --rbind /dev "$top/dev"
    cd "$top"
    exec chroot "$top" /usr/bin/env INVOKE_REGRESS_IN_ROOT=1 HOME=/root \
      INVOKE_REGRESS_VENVS="$venvs" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' in-root "$root" "$view" "$PWD" "$venvs" "$as_user" "${#binds[@]}" "${binds[@]}" "$@"
}

# Prints "DIR: what fails" when this user could not make (where it is missing) and write a
# file in folder $1, as a run would; tries a write into the folder, or into the nearest
# parent that is there, and leaves nothing behind.
cannot_write() {
  local dir=$1 there=$1 probe
  while [ ! -e "$there" ]; do there=$(dirname "$there"); done
  if [ ! -d "$there" ]; then
    echo "$dir: cannot be made ($there is not a folder)"
  elif ! probe=$(mktemp -p "$there" .check.XXXXXX 2>/dev/null); then
    if [ "$there" = "$dir" ]; then echo "$dir: cannot be written"; else echo "$dir: cannot be made ($there cannot be written)"; fi
  else
    rm -f -- "$probe"
  fi
}

# Reports, on stdout, the root a command would run in and whether it could, by trying
# what a run does: the namespaces, chroot into the root, a write into each folder a run
# needs. Exits 0 when a command can run (or the first command would build the root), 3
# otherwise, for a command that wants CPython $1.
check_root() {
  local version=$1 problems=() p venvs left by=''
  [ -z "$chosen_by" ] || by=" (chosen by $chosen_by)"
  venvs=$(root_venvs)
  p=$(cannot_write "$venvs")
  [ -z "$p" ] || problems+=("$p")
  p=$(cannot_write "${INVOKE_REGRESS_BUILD_DIR:-$tools_checkout/build}")
  [ -z "$p" ] || problems+=("$p (--build-dir or INVOKE_REGRESS_BUILD_DIR puts the build folder elsewhere)")
  left=$(leftovers)
  local namespaces=1
  [ "$(id -u)" = 0 ] || user_namespaces || namespaces=0
  if root_complete; then
    local tried
    if [ $namespaces = 0 ]; then
      problems+=("this host does not let a user who is not root make a user namespace (unshare --user --map-root-user --mount), which running in the root needs")
    elif ! tried=$(in_root_probe 2>&1); then
      problems+=("running a command in the root fails: $(printf '%s' "$tried" | tail -n 3 | tr '\n' ' ')")
    fi
    echo "root: $root$by exists, $(du -sh "$root" 2>/dev/null | cut -f1) on disk$([ "$(id -u)" = 0 ] || echo "; run in it as this user through a user namespace")"
  elif [ -f "$root/.provisioned" ] && [ $own = 0 ] && [ "$(id -u)" = 0 ]; then
    echo "root: $root$by exists, $(du -sh "$root" 2>/dev/null | cut -f1) on disk; the next command adds $(root_missing)"
  elif [ -f "$root/.provisioned" ] && [ $own = 0 ]; then
    problems+=("the root lacks packages ($(root_missing)) and only root can add them")
    echo "root: $root$by exists but is not complete"
  else
    local how="as root with debootstrap (a few minutes, about 3 GB)"
    [ "$(id -u)" = 0 ] || how="as this user, without root (it downloads about 650 MB and takes 2.5 GB)"
    [ "$(id -u)" != 0 ] || can_provision || problems+=("this host has no apt-get to build it with")
    if [ "$(id -u)" != 0 ]; then
      [ $namespaces = 1 ] ||
        problems+=("only root can build it, as this host does not let a user who is not root make a user namespace (unshare --user --map-root-user --mount)")
      p=$(cannot_write "$(dirname "$root")")
      [ -z "$p" ] || problems+=("$p, so the root cannot be built there (set INVOKE_REGRESS_ROOT to a folder of yours)")
      archive_source >/dev/null || problems+=("no Debian source found in the host's apt sources to build it from")
    fi
    echo "root: $root$by does not exist; the first command builds it $how"
  fi
  [ -z "$left" ] ||
    echo "root: a build that did not finish left $left; tools/with-python --remove-root removes them"
  if [ ${#problems[@]} -gt 0 ]; then
    printf 'root: cannot run: %s\n' "${problems[@]}"
    local joined
    joined=$(printf '%s; ' "${problems[@]}")
    no_way "$version" "${joined%; }"
  fi
}

# A command run in the root as a run would run one, there and back: prints what failed.
in_root_probe() {
  (
    exec 2>&1
    lock_shared 9 "$root.lock" "the root $root" || exit 1
    in_root /usr/bin/true
  )
}

# Removes the root and what a build left beside it, under the exclusive lock (waiting,
# and saying so, for the commands running in it to end).
remove_root() {
  local removed=() f
  if [ $own = 0 ] && [ "$(id -u)" != 0 ]; then
    fail usage "$root is root's (every user's) root: only root removes it"
  fi
  [ -e "$root" ] || [ -e "$root.tmp" ] || [ -e "$root.apt" ] || [ -e "$root.log" ] || {
    echo "with-python: there is no root at $root, nor anything a build left beside it" >&2
    return 0
  }
  lock_exclusive 9 "$root.lock" "the commands running in $root to end, to remove it" ||
    fail setup "cannot open the root's lock file $root.lock"
  for f in "$root" "$root.tmp" "$root.apt"; do
    [ -e "$f" ] || continue
    removed+=("$f ($(du -sh "$f" 2>/dev/null | cut -f1))")
    remove_tree "$f"
  done
  rm -f -- "$root.log"
  [ ! -d "$root.view" ] || rmdir -- "$root.view" 2>/dev/null || true
  unlock 9
  local kept=''
  [ ! -d "$(root_venvs)" ] || kept="; the requirements environments in $(root_venvs) were kept"
  echo "with-python: removed ${removed[*]:-the build log}$kept" >&2
}
