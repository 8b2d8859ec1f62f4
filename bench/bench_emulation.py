"""How many times slower each emulated interpreter of `make test-wheels`
(Debian's Python 3.13 under qemu, scripts/qemu-python.sh) runs the same work
as the machine's own: start-up, imports and a loop, best of three each, side
by side. A target whose interpreter is not set up yet (scripts/python-debian.sh,
run by make test-wheels) is left out."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = "import json, subprocess\nsum(len(json.dumps(list(range(i % 50)))) for i in range(20000))"


def best(command: list[str], env: dict[str, str]) -> float:
    times = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([*command, "-c", WORK], check=True, env=env)
        times.append(time.monotonic() - start)
    return min(times)


def run() -> list[tuple[str, float, str, str]]:
    rows = []
    for arch in ("aarch64", "armv7l"):
        if not (ROOT / "build" / "wheels" / arch / "python" / "root" / ".unpacked").exists():
            continue
        out = subprocess.run(
            [str(ROOT / "scripts" / "python-debian.sh"), arch, "--env"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        env = dict(os.environ, **dict(line.split("=", 1) for line in out.splitlines()))
        native = best([sys.executable], dict(os.environ))
        emulated = best([str(ROOT / "scripts" / "qemu-python.sh")], env)
        rows.append((f"emulated {arch} interpreter", emulated / native, "x slower", "qemu vs this machine"))
    return rows
