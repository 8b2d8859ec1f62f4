# Sourced first by the build and test scripts: strict mode, the working
# directory at the root of the checkout, and the tools every script takes
# from here and nowhere else (exported, absolute paths):
#   root    the checkout's root
#   py      the development interpreter: $PY, else .venv/bin/python
#   venv    the bin directory of $py, where the pinned tools are
#           (requirements-dev.txt): cmake, ctest, ninja, auditwheel, ruff
#   cmake ctest ninja auditwheel ruff   those tools
# The scripts that use Debian's own tools (gcc, clang, readelf, qemu) find
# them on PATH, where scripts/debian-packages.sh installs them.
# shellcheck shell=bash
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[1]}")/.."
root=$PWD
py=${PY:-$root/.venv/bin/python}
case $py in /*) ;; *) py=$root/$py ;; esac
venv=$(dirname "$py")
cmake=$venv/cmake ctest=$venv/ctest ninja=$venv/ninja auditwheel=$venv/auditwheel ruff=$venv/ruff
export root py venv cmake ctest ninja auditwheel ruff
