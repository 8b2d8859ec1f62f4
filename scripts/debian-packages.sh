#!/usr/bin/env bash
# Makes sure this machine has the Debian packages named: those that dpkg does
# not list as installed are installed with apt-get from the machine's own
# package sources, which this script never changes (other suites and
# architectures go through scripts/private-apt.sh instead).
#   debian-packages.sh [--through-apt] PACKAGE...
# Another install (the system's daily update on a fresh board, above all)
# may hold the package lock: apt-get then waits for it, up to
# $OXLET_APT_LOCK_WAIT seconds (default 600), and says so, before it fails.
# The package lists are refreshed first only if a missing package has no
# candidate in them. --through-apt hands the installed packages to apt-get
# too, which leaves them as they are but takes the package lock like any
# install (how the set-up's own test waits for a lock without changing the
# machine). Leaves nothing but the installed packages.
set -euo pipefail
through_apt=0
[ "${1:-}" = "--through-apt" ] && { through_apt=1; shift; }
wait_for=${OXLET_APT_LOCK_WAIT:-600}
lock=/var/lib/dpkg/lock-frontend

missing=()
for p in "$@"; do
  if [ "$through_apt" -eq 1 ] || [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "error: missing Debian packages: ${missing[*]}" >&2
  echo "       run as root, or: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -qq -o DPkg::Lock::Timeout="$wait_for")
holder() { lslocks -n -o COMMAND,PID,PATH 2>/dev/null | awk -v lock="$1" '$3 == lock { print $1 " (pid " $2 ")"; exit }'; }
say_wait() {  # lock
  local who
  who=$(holder "$1")
  [ -z "$who" ] || echo "Waiting up to ${wait_for} s for the package lock $1, held by $who: another package install or update" >&2
}
# apt-get update does not wait for the lists' lock itself (DPkg::Lock::Timeout
# is dpkg's): this waits, within the same bound.
wait_free() {  # lock
  local until=$((SECONDS + wait_for))
  while [ -n "$(holder "$1")" ] && [ "$SECONDS" -lt "$until" ]; do sleep 1; done
}
for p in "${missing[@]}"; do
  # Read whole: grep -q stopping early would fail the pipe (pipefail).
  policy=$(apt-cache policy "$p" 2>/dev/null)
  if ! grep -q 'Candidate: [^(]' <<<"$policy"; then
    echo "Updating the package lists: no candidate for $p" >&2
    say_wait /var/lib/apt/lists/lock
    wait_free /var/lib/apt/lists/lock
    "${apt[@]}" update
    break
  fi
done
echo "Installing Debian packages: ${missing[*]}" >&2
say_wait "$lock"
"${apt[@]}" install -y "${missing[@]}" >/dev/null
