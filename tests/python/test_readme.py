"""The README's Python examples run as written and print what their comments say.

A line `print(...)  # text` promises that the example prints `text`; the
promised lines must appear in the example's output in that order (log lines
on the console may come between them)."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from conftest import FreshPython

README = Path(__file__).resolve().parents[2] / "README.md"
PROMISE = re.compile(r"^\s*print\(.*\)\s+# (?P<text>.+)$")


def python_blocks() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.MULTILINE | re.DOTALL)


def test_readme_has_an_example_for_each_module() -> None:
    blocks = python_blocks()
    for module in ("foundation", "trimvault"):
        assert any(f"import {module}" in b for b in blocks), f"no README example imports {module}"


@pytest.mark.parametrize("block", python_blocks(), ids=lambda b: b.splitlines()[0])
def test_readme_example_runs(block: str, fresh_python: FreshPython) -> None:
    promised = [m["text"].strip() for m in map(PROMISE.match, block.splitlines()) if m]
    assert promised, "an example should show what it prints"
    result = fresh_python.run(block)
    lines = iter(line.strip() for line in result.stdout.splitlines())
    missing = [p for p in promised if not any(line == p for line in lines)]
    assert not missing, f"not printed (in order): {missing}\n--- output ---\n{result.stdout}"
