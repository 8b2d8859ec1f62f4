# Sourced first by the build and test scripts: strict mode, the working
# directory at the root of the checkout, and these variables:
#   root  the checkout's root (absolute)
#   py    the development interpreter: $PY, else .venv/bin/python (absolute)
# shellcheck shell=bash
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[1]}")/.."
root=$PWD
py=${PY:-$root/.venv/bin/python}
case $py in /*) ;; *) py=$root/$py ;; esac
