#!/usr/bin/env bash
# apt-get with a private configuration under build/apt/<name>: the machine's
# own package sources, lists and status are never read or changed.
#   private-apt.sh <name> <suite> <types> <arch> apt-get arguments...
# <name>: directory under build/apt; <suite>: a Debian suite (bookworm,
# trixie); <types>: deb or deb-src; <arch>: the architecture packages are for.
# Updates the lists on first use, then runs apt-get with the arguments.
set -euo pipefail
name=$1 suite=$2 types=$3 arch=$4
shift 4
root=$(cd "$(dirname "$0")/.." && pwd)/build/apt/$name
mkdir -p "$root/sources" "$root/lists/partial" "$root/archives/partial" "$root/state"
: >"$root/state/status"
if [ ! -f "$root/sources/debian.sources" ]; then
  # The machine's Debian mirror and keyring, for another suite or type.
  uri=$(sed -n 's/^URIs: *\(.*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
  cat >"$root/sources/debian.sources" <<SRC
Types: $types
URIs: ${uri:-http://deb.debian.org/debian}
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
opts=(
  -o Dir::Etc::sourcelist=/dev/null
  -o Dir::Etc::sourceparts="$root/sources"
  -o Dir::State::lists="$root/lists"
  -o Dir::State::status="$root/state/status"
  -o Dir::Cache="$root"
  -o Dir::Cache::archives="$root/archives"
  -o Debug::NoLocking=1
  -o APT::Architecture="$arch"
  -o APT::Architectures="$arch"
  -o APT::Sandbox::User=root
  -o Acquire::Languages=none
)
if [ ! -f "$root/lists/.updated" ]; then
  apt-get -qq "${opts[@]}" update
  touch "$root/lists/.updated"
fi
exec apt-get "${opts[@]}" "$@"
