"""Aliases into native objects, checked by valgrind rather than by values.

Values read back from released memory often still look right, so the alias
script runs under memcheck, which fails the run on any invalid or
uninitialised read. Slow under valgrind (numpy's import dominates), hence this
directory and `make test-memory` instead of `make test`.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

VALGRIND = shutil.which("valgrind")
VALGRIND_ERROR = 99  # distinct from a failing assert in the script (exit 1)

pytestmark = pytest.mark.skipif(VALGRIND is None, reason="valgrind not installed")

# Reads a freed heap block: proves the harness sees the kind of fault it hunts.
READ_AFTER_FREE = """
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
block = libc.malloc(64)
ctypes.memset(block, 1, 64)
libc.free(ctypes.c_void_p(block))
print(ctypes.string_at(block, 8))
"""


def memcheck(args, cwd):
    env = dict(os.environ, PYTHONMALLOC="malloc")
    return subprocess.Popen(
        [VALGRIND, "-q", f"--error-exitcode={VALGRIND_ERROR}", sys.executable, *args],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_aliases_never_touch_released_memory(tmp_path):
    # Both runs at once: each is a few seconds of single-threaded valgrind.
    script = Path(__file__).with_name("alias_lifetimes.py")
    aliases = memcheck([str(script)], tmp_path)
    control = memcheck(["-c", READ_AFTER_FREE], tmp_path)

    out, err = aliases.communicate(timeout=300)
    assert aliases.returncode == 0, err
    assert out == "ok\n"

    _, err = control.communicate(timeout=300)
    assert control.returncode == VALGRIND_ERROR, err
    assert "Invalid read" in err
