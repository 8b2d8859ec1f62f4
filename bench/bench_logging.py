"""Logging from Python: the suppressed hot path and written records, each side
by side with the standard library's logging doing the same work, and the
suppressed call's spread beside picologging's disabled debug.

Each measurement runs in its own interpreter in a temporary working directory
(initialize_logging is process-wide and writes .vantor/logs there).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SUPPRESSED = r"""
import json, logging, sys, timeit
import foundation
from foundation import Level

foundation.initialize_logging()
if sys.argv[1:] == ["filters"]:
    # Filters that do not match the path: the global level still decides.
    for name in ["odometry.py", "camera.py"]:
        foundation.set_file_level(name, Level.trace)
    for package in ["oxlet/vision", "oxlet/io", "oxlet-motion", "tests/"]:
        foundation.set_package_level(package, Level.trace)
stdlib = logging.getLogger("bench.suppressed")
stdlib.setLevel(logging.INFO)

globs = {
    "log_filtered": foundation._log_filtered,
    "debug": Level.debug,
    "level1": Level(1),
    "path": "/home/me/robot/oxlet/step/motion/drive.py",
    "logger": stdlib,
}
statements = {
    "positional": "log_filtered(debug, path, 'motor 3 reached its target position')",
    "keywords": "log_filtered(level=debug, filepath=path, message='motor 3 reached its target position')",
    "level1": "log_filtered(level1, path, 'motor 3 reached its target position')",
    "stdlib": "logger.debug('motor 3 reached its target position')",
}
number = 200_000
best = {name: float("inf") for name in statements}
for _ in range(7):  # interleaved, so all see the same machine load
    for name, stmt in statements.items():
        t = timeit.timeit(stmt, globals=globs, number=number)
        best[name] = min(best[name], t / number * 1e9)
print(json.dumps(best), file=sys.stderr)
"""

# The suppressed call's spread beside picologging's disabled debug: batches of
# 100 calls, the forms interleaved batch by batch, per-call time of each batch
# (the loop's own cost included, as in timeit). With OXLET_BENCH_BASELINE set
# to a directory holding other builds of the two modules, measured for those
# too, in the same run.
SPREAD = r"""
import gc, json, sys, time
from itertools import repeat
import foundation, picologging
from foundation import Level

foundation.initialize_logging()
pico = picologging.getLogger("bench.suppressed")
pico.setLevel(picologging.INFO)
globs = {
    "log_filtered": foundation._log_filtered,
    "debug": Level.debug,
    "level1": Level(1),
    "path": "/home/me/robot/oxlet/step/motion/drive.py",
    "pico": pico,
    "time": time,
    "repeat": repeat,
}
statements = {
    "positional": "log_filtered(debug, path, 'motor 3 reached its target position')",
    "keywords": "log_filtered(level=debug, filepath=path, message='motor 3 reached its target position')",
    "level1": "log_filtered(level1, path, 'motor 3 reached its target position')",
    "picologging": "pico.debug('motor 3 reached its target position')",
}

def batch_of(stmt):
    scope = dict(globs)
    exec("def batch(n, clock=time.perf_counter_ns):\n    start = clock()\n"
         "    for _ in repeat(None, n):\n        " + stmt + "\n    return clock() - start\n", scope)
    return scope["batch"]

batches = {name: batch_of(stmt) for name, stmt in statements.items()}
size, rounds = 100, 20_000
per_call = {name: [] for name in statements}
gc.disable()
for _ in range(rounds):
    for name, batch in batches.items():
        per_call[name].append(batch(size) / size)
gc.enable()

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]

print(json.dumps({name: {"median": percentile(v, 0.5), "p999": percentile(v, 0.999)}
                  for name, v in per_call.items()}), file=sys.stderr)
"""

# Direct log calls before initialize_logging raise; the anchor is a Python
# function raising the same exception, caught alike.
BEFORE_INIT = r"""
import json, sys, timeit
import foundation

def raise_it(message):
    raise RuntimeError("logging::init() must be called before using logging::core()")

globs = {"info": foundation.info, "raise_it": raise_it}
statements = {
    "ours": "try:\n    info('m')\nexcept RuntimeError:\n    pass",
    "python": "try:\n    raise_it('m')\nexcept RuntimeError:\n    pass",
}
number = 50_000
best = {name: float("inf") for name in statements}
for _ in range(7):
    for name, stmt in statements.items():
        t = timeit.timeit(stmt, globals=globs, number=number)
        best[name] = min(best[name], t / number * 1e9)
print(json.dumps(best), file=sys.stderr)
"""

WRITTEN = r"""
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
"""


def _run(script: str, *args: str, modules: Path | None = None) -> dict[str, float]:
    env = dict(os.environ)
    if modules is not None:
        env["PYTHONPATH"] = str(modules) + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as cwd:
        with open(Path(cwd) / "stdout.txt", "w") as stdout:
            done = subprocess.run(
                [sys.executable, "-c", script, *args],
                cwd=cwd,
                env=env,
                stdout=stdout,
                stderr=subprocess.PIPE,
                text=True,
                check=True,
            )
    return json.loads(done.stderr.strip().splitlines()[-1])


def run() -> list[tuple[str, float, str, str]]:
    rows = []
    for setting, label in ((None, ""), ("filters", ", 2 file + 4 package filters set")):
        suppressed = _run(SUPPRESSED, *([setting] if setting else []))
        stdlib = suppressed["stdlib"]
        rows.append(
            (f"py stdlib Logger.debug disabled{label}", stdlib, "ns/call", "anchor: logger level INFO")
        )
        forms = [("positional", "_log_filtered(Level.debug, path, msg)")]
        if not setting:
            forms += [
                ("keywords", "_log_filtered(level=..., filepath=..., message=...)"),
                ("level1", "_log_filtered(Level(1), path, msg)"),
            ]
        for key, form in forms:
            rows.append(
                (f"py {form} suppressed{label}", suppressed[key], "ns/call", "debug below global info")
            )
            target = "target <= 0.75" if key == "positional" and not setting else "target <= 1.0"
            rows.append(("py   ratio to stdlib", suppressed[key] / stdlib, "x", target))
    baseline = os.environ.get("OXLET_BENCH_BASELINE")
    builds = [("", None)] + ([(" (baseline)", Path(baseline))] if baseline else [])
    for suffix, modules in builds:
        spread = _run(SPREAD, modules=modules)
        pico = spread["picologging"]
        rows += [
            (f"py picologging Logger.debug disabled{suffix}: median", pico["median"], "ns/call", "anchor"),
            (f"py picologging Logger.debug disabled{suffix}: 99.9th percentile", pico["p999"], "ns/call", ""),
        ]
        for key, form in (
            ("positional", "_log_filtered(Level.debug, path, msg)"),
            ("keywords", "_log_filtered(level=..., filepath=..., message=...)"),
            ("level1", "_log_filtered(Level(1), path, msg)"),
        ):
            ours = spread[key]
            rows += [
                (f"py {form} suppressed{suffix}: median", ours["median"], "ns/call", "batches of 100"),
                (f"py {form} suppressed{suffix}: 99.9th percentile", ours["p999"], "ns/call", ""),
                ("py   ratio to picologging, median", ours["median"] / pico["median"], "x", "target <= 1.0"),
                ("py   ratio to picologging, 99.9th percentile", ours["p999"] / pico["p999"], "x", ""),
            ]
    before = _run(BEFORE_INIT)
    rows += [
        ("py info() before initialize_logging, caught", before["ours"], "ns/call", "RuntimeError"),
        ("py Python raise and catch", before["python"], "ns/call", "anchor"),
        ("py   ratio to Python", before["ours"] / before["python"], "x", ""),
    ]
    written = _run(WRITTEN, "100000")
    rows += [
        ("py foundation.info written", written["ours"], "records/s", "file + console, stdout to a file"),
        ("py stdlib info written", written["stdlib"], "records/s", "FileHandler + StreamHandler"),
        ("py written ratio ours/stdlib", written["ours"] / written["stdlib"], "x", "target >= 10"),
        (
            "py written time ratio ours/stdlib",
            written["stdlib"] / written["ours"],
            "x",
            "time per record; target <= 0.04",
        ),
    ]
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
