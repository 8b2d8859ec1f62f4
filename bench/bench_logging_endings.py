"""Records that reach the log however a process ends, and records dropped by a
burst on busy cores: counts, ours side by side with the standard library.

Endings: a child interpreter logs 2,000 numbered info records as fast as it
can (standard output to /dev/null), then ends in one of the ways below. For
ours, a second interpreter then calls initialize_logging() in the same
directory (which recovers what the first had not written out); for the
standard library, the child logs through a logging.FileHandler of the same
line layout. Reported: records missing from the files afterwards, and any
found twice.

Burst: 3,000 info records of 8 KB, standard output to /dev/null, while two
processes spin on every core, three times. Reported: records dropped in the
worst run (counted by the log's drop-count lines and by gaps in the
numbering; records of a file that rotation removed are not counted).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

RECORDS = 2000
ENDINGS = {
    "return": "pass",
    "sys.exit": "sys.exit(0)",
    "exception": "raise RuntimeError('the end')",
    "SIGINT": "os.kill(os.getpid(), signal.SIGINT); time.sleep(10)",
    "SIGTERM": "os.kill(os.getpid(), signal.SIGTERM); time.sleep(10)",
    "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)",
    "SIGSEGV": "ctypes.string_at(0)",
    "abort": "os.abort()",
    "os._exit": "os._exit(0)",
    "SIGHUP": "os.kill(os.getpid(), signal.SIGHUP); time.sleep(10)",
}

DYING = f"""
import ctypes, logging, os, resource, signal, sys, time
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
if sys.argv[1] == "ours":
    import foundation
    foundation.initialize_logging()
    info = foundation.info
else:
    os.makedirs(".vantor/logs")
    logger = logging.getLogger("bench.endings")
    logger.setLevel(logging.DEBUG)
    handler = logging.FileHandler(".vantor/logs/oxlet.log")
    handler.setFormatter(logging.Formatter(
        "%(asctime)s | %(relativeCreated)9.3fs | %(levelname)-8s | %(pathname)-30s | %(message)s",
        "%Y-%m-%d %H:%M:%S"))
    logger.addHandler(handler)
    info = logger.info
for n in range({RECORDS}):
    info(f"record {{n}}")
exec(sys.argv[2])
"""

NEXT = "import foundation; foundation.initialize_logging(); foundation.shutdown_logging()"

BURST = """
import foundation as f
f.initialize_logging()
for n in range(3000):
    f.info(f"burst {n} " + "x" * 8192)
f.shutdown_logging()
"""

DROPPED = re.compile(r"(\d+) log records below warn were dropped: the log file could not keep up")


def _messages(cwd: Path) -> list[str]:
    logs = cwd / ".vantor" / "logs"
    names = ("oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log")
    text = "".join((logs / n).read_text() for n in names if (logs / n).exists())
    return [line.split(" | ", 4)[-1] for line in text.splitlines()]


def _python(cwd: str, *args: str) -> None:
    subprocess.run(
        [sys.executable, "-c", *args],
        cwd=cwd,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=120,
    )


def _ending(which: str, ending: str) -> tuple[int, int]:
    """(records missing, records found more than once)."""
    with tempfile.TemporaryDirectory() as cwd:
        _python(cwd, DYING, which, ENDINGS[ending])
        if which == "ours":
            _python(cwd, NEXT)
        found = [m for m in _messages(Path(cwd)) if m.startswith("record ")]
    distinct = set(found)
    return RECORDS - len(distinct), len(found) - len(distinct)


def _burst() -> int:
    spinners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"])
        for _ in range(2 * len(os.sched_getaffinity(0)))
    ]
    try:
        with tempfile.TemporaryDirectory() as cwd:
            _python(cwd, BURST)
            found = _messages(Path(cwd))
            rotated_away = (Path(cwd) / ".vantor" / "logs" / "oxlet.3.log").exists()
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    counted = sum(int(match[1]) for m in found if (match := DROPPED.fullmatch(m)))
    numbers = sorted({int(m.split()[1]) for m in found if m.startswith("burst ")})
    first = numbers[0] if numbers and rotated_away else 0
    missing = (3000 - first) - len(numbers)
    return max(counted, missing)


def run() -> list[tuple[str, float, str, str]]:
    rows = []
    for ending in ENDINGS:
        for which, label in (("ours", "ours"), ("stdlib", "stdlib FileHandler")):
            lost, twice = _ending(which, ending)
            note = "target 0" if which == "ours" else "anchor"
            if twice:
                note += f"; {twice} found twice"
            rows.append((f"py records lost, ending {ending}: {label}", lost, f"of {RECORDS}", note))
    bursts = [_burst() for _ in range(3)]
    rows.append(
        (
            "py records dropped, 3,000 x 8 KB burst on busy cores: worst of 3",
            max(bursts),
            "of 3000",
            "target 0; runs " + ", ".join(map(str, bursts)),
        )
    )
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
