"""Logging from Python: the suppressed hot path and written records, each side
by side with the standard library's logging doing the same work.

Each measurement runs in its own interpreter in a temporary working directory
(initialize_logging is process-wide and writes .vantor/logs there).
"""
from __future__ import annotations

import json
import subprocess
import sys
import tempfile
from pathlib import Path

SUPPRESSED = r'''
import json, logging, sys, timeit
import foundation

foundation.initialize_logging()
stdlib = logging.getLogger("bench.suppressed")
stdlib.setLevel(logging.INFO)

globs = {
    "log_filtered": foundation._log_filtered,
    "debug": foundation.Level.debug,
    "path": "/home/me/robot/oxlet/step/motion/drive.py",
    "logger": stdlib,
}
statements = {
    "ours": "log_filtered(debug, path, 'motor 3 reached its target position')",
    "stdlib": "logger.debug('motor 3 reached its target position')",
}
number = 500_000
best = {name: float("inf") for name in statements}
for _ in range(7):  # interleaved, so both see the same machine load
    for name, stmt in statements.items():
        t = timeit.timeit(stmt, globals=globs, number=number)
        best[name] = min(best[name], t / number * 1e9)
print(json.dumps(best), file=sys.stderr)
'''

WRITTEN = r'''
import json, logging, sys, time
import foundation

count = int(sys.argv[1])
message = "motor 3 reached its target position"

def ours():
    foundation.initialize_logging()
    info = foundation.info
    start = time.perf_counter()
    for _ in range(count):
        info(message)
    foundation.shutdown_logging()  # flushes and closes the file
    return time.perf_counter() - start

def stdlib():
    logger = logging.getLogger("bench.written")
    logger.handlers.clear()
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    fmt = logging.Formatter(
        "%(asctime)s | %(relativeCreated)9.3fs | %(levelname)-8s | %(pathname)-30s | %(message)s",
        "%Y-%m-%d %H:%M:%S")
    handlers = [logging.FileHandler("stdlib.log"), logging.StreamHandler(sys.stdout)]
    for h in handlers:
        h.setFormatter(fmt)
        logger.addHandler(h)
    start = time.perf_counter()
    for _ in range(count):
        logger.info(message)
    for h in handlers:
        h.close()
    return time.perf_counter() - start

best = {"stdlib": 0.0, "ours": 0.0}
for _ in range(3):  # interleaved rounds, best rate of each
    for name, write in (("stdlib", stdlib), ("ours", ours)):
        best[name] = max(best[name], count / write())
print(json.dumps(best), file=sys.stderr)
'''


def _run(script: str, *args: str) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as cwd:
        with open(Path(cwd) / "stdout.txt", "w") as stdout:
            done = subprocess.run([sys.executable, "-c", script, *args], cwd=cwd, stdout=stdout,
                                  stderr=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stderr.strip().splitlines()[-1])


def run() -> list[tuple[str, float, str, str]]:
    suppressed = _run(SUPPRESSED)
    written = _run(WRITTEN, "100000")
    return [
        ("py _log_filtered suppressed", suppressed["ours"], "ns/call", "debug below global info"),
        ("py stdlib Logger.debug disabled", suppressed["stdlib"], "ns/call", "logger level INFO"),
        ("py suppressed ratio ours/stdlib", suppressed["ours"] / suppressed["stdlib"], "x", "target <= 0.75"),
        ("py foundation.info written", written["ours"], "records/s", "file + console, stdout to a file"),
        ("py stdlib info written", written["stdlib"], "records/s", "FileHandler + StreamHandler"),
        ("py written ratio ours/stdlib", written["ours"] / written["stdlib"], "x", "target >= 10"),
        ("py written time ratio ours/stdlib", written["stdlib"] / written["ours"], "x",
         "time per record; target <= 0.04"),
    ]


if __name__ == "__main__":
    for row in run():
        print(row)
