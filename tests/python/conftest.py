import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


class Scenario:
    """Runs Python code in a fresh interpreter (logging state is process-wide)
    with `cwd` as working directory and standard output going to a file."""

    def __init__(self, cwd: Path):
        self.cwd = cwd
        self.stdout_path = cwd / "stdout.txt"

    def run(self, code: str) -> None:
        with open(self.stdout_path, "w") as stdout:
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=self.cwd,
                                  stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60)
        assert done.returncode == 0, done.stderr

    @property
    def log_text(self) -> str:
        return (self.cwd / ".vantor" / "logs" / "oxlet.log").read_text()

    @property
    def stdout_text(self) -> str:
        return self.stdout_path.read_text()


@pytest.fixture
def scenario(tmp_path) -> Scenario:
    return Scenario(tmp_path)
