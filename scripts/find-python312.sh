#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter, or explains on stderr and fails.
set -u
candidates=()
if command -v pyenv >/dev/null 2>&1; then
  prefix=$(pyenv prefix 3.12 2>/dev/null | head -n 1) && candidates+=("$prefix/bin/python3.12")
  root=$(pyenv root 2>/dev/null) && candidates+=("$root"/versions/3.12*/bin/python3.12)
fi
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12)
py=$(command -v python3.12 2>/dev/null) && candidates+=("$py")
for c in "${candidates[@]}"; do
  if [ -x "$c" ] && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    echo "$c"
    exit 0
  fi
done
echo "error: Python 3.12 is required but none was found (looked at 'pyenv prefix 3.12'," >&2
echo "       the pyenv versions folder and python3.12 on PATH). Install it, e.g. 'pyenv install 3.12'." >&2
exit 1
