"""Under `make test-sanitize` the suite must exercise the sanitized modules,
not the ones installed in .venv: a wrong PYTHONPATH would pass silently."""

import importlib
import os
from pathlib import Path

import pytest

SANITIZED = os.environ.get("OXLET_SANITIZED_MODULES")

pytestmark = pytest.mark.skipif(not SANITIZED, reason="only in the sanitizer run")


def _sanitized_modules():
    found = []
    for directory in (SANITIZED or "").split(":"):
        for so in sorted(Path(directory).glob("*.cpython-312-*.so")):
            found.append((so.name.split(".")[0], so.resolve()))
    return found


def test_every_sanitized_module_is_the_one_imported():
    modules = _sanitized_modules()
    assert "foundation" in [name for name, _ in modules]
    for name, path in modules:
        module = importlib.import_module(name)
        assert Path(module.__file__).resolve() == path


def test_sanitizer_runtime_is_loaded():
    maps = Path("/proc/self/maps").read_text()
    assert "libasan" in maps and "libubsan" in maps
