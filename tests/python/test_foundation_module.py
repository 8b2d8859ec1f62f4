import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import foundation

pytestmark = pytest.mark.emulated


def test_module_docstring():
    assert foundation.__doc__ == "Python bindings for oxlet-foundation"


def _other_interpreters():
    """Interpreters of another minor version that are on this machine (pyenv)."""
    roots = [os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))]
    found = []
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
            version = Path(exe).parents[1].name
            if not version.startswith("3.12"):
                found.append(exe)
    return found


@pytest.mark.parametrize("module", ["foundation"])
def test_import_under_another_python_fails_with_version_mismatch(module, tmp_path):
    others = [p for p in _other_interpreters() if Path(p).parents[1].name.startswith("3.11")]
    if not others:
        pytest.skip("no Python 3.11 interpreter on this machine")
    # The 3.12 tag in the file name would hide the module from another
    # interpreter's import system, so offer it under the bare name.
    shutil.copy(sys.modules[module].__file__, tmp_path / f"{module}.so")
    code = f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import {module}"
    result = subprocess.run([others[0], "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    version = subprocess.run(
        [others[0], "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    expected = (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
    assert expected in result.stderr
