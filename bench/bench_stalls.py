"""A 1 kHz control loop that logs, while the log file or a lock misbehaves.

Each condition runs for 8 s in its own interpreter and working directory. The
loop alternates `_log_filtered(Level.info, ...)` and `info(...)` once per
millisecond tick (a tick that passes while a call runs is lost, not made up), with standard
output sent to /dev/null. Reported: the worst call, the 99.9th percentile of
the calls, and how many of the 8,000 ticks the loop served. Conditions:

- nothing wrong;
- a disk that stalls 2 s at a time: oxlet.log is a FIFO whose reader takes
  64 KiB every 2 s;
- another process holds the flock of .vantor/logs for 5 s (a stopped process).

Then the worst gap of a control thread that never calls the library (a 1 ms
sleep loop), next to a thread that logs into the stalling disk, and next to a
store that meets a store lock another process holds for 6 s.

With OXLET_BENCH_BASELINE set to a directory holding other builds of the two
modules, every row is measured for those too, alternating, in the same run.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

COMMON = r"""
import fcntl, json, os, subprocess, sys, threading, time

READER = '''
import os, time
fd = os.open(".vantor/logs/oxlet.log", os.O_RDONLY)
while os.read(fd, 65536):
    time.sleep(2)
'''
HOLDER = '''
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | (0 if os.path.isdir(sys.argv[1]) else os.O_CREAT))
fcntl.flock(fd, fcntl.LOCK_EX)
open("held", "w").close()
time.sleep(float(sys.argv[2]))
'''

def hold(path, seconds):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(seconds)])
    while not os.path.exists("held"):
        time.sleep(0.001)
    os.remove("held")
    return holder

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]

def control_loop(seconds, calls, path):
    import foundation
    from foundation import Level
    log_filtered, info = foundation._log_filtered, foundation.info
    durations, served = [], 0
    start = time.perf_counter()
    tick = 0
    while tick < seconds * 1000:
        before = time.perf_counter()
        if calls:
            if served % 2:
                info("control tick " + str(served))
            else:
                log_filtered(Level.info, path, "control tick " + str(served))
        after = time.perf_counter()
        durations.append(after - before)
        served += 1
        # The next tick not yet begun: ticks missed while a call ran are lost.
        tick = max(tick + 1, int((after - start) * 1000) + 1)
        time.sleep(max(0.0, start + tick / 1000 - time.perf_counter()))
    return durations, served

def watch_gaps(stop, gaps):
    last = time.perf_counter()
    while not stop.is_set():
        time.sleep(0.001)
        now = time.perf_counter()
        gaps.append(now - last)
        last = now
"""

LOOP = (
    COMMON
    + r"""
import foundation
condition = sys.argv[1]
if condition == "fifo":
    os.makedirs(".vantor/logs")
    os.mkfifo(".vantor/logs/oxlet.log")
    reader = subprocess.Popen([sys.executable, "-c", READER])
foundation.initialize_logging()
if condition == "lock":
    def later():
        time.sleep(1)
        hold(".vantor/logs", 5)
    threading.Thread(target=later, daemon=True).start()
durations, served = control_loop(8.0, True, "/home/me/robot/oxlet/step/drive.py")
print(json.dumps({"worst": max(durations), "p999": percentile(durations, 0.999), "served": served}),
      file=sys.stderr)
os._exit(0)  # a FIFO still full would make the final flush wait for the reader
"""
)

GAP = (
    COMMON
    + r"""
import foundation, trimvault
condition = sys.argv[1]
stop, gaps = threading.Event(), []
if condition == "logging thread":
    os.makedirs(".vantor/logs")
    os.mkfifo(".vantor/logs/oxlet.log")
    reader = subprocess.Popen([sys.executable, "-c", READER])
    foundation.initialize_logging()
    watcher = threading.Thread(target=watch_gaps, args=(stop, gaps))
    watcher.start()
    control_loop(8.0, True, "/home/me/robot/oxlet/step/drive.py")
else:
    trimvault.store_readings(trimvault.IR_SENSOR, 0.5, 0.25)
    holder = hold(".vantor.calibration.yml.lock", 6)
    watcher = threading.Thread(target=watch_gaps, args=(stop, gaps))
    watcher.start()
    try:
        trimvault.store_readings(trimvault.IR_SENSOR, 0.75, 0.25)
    except RuntimeError:
        pass
    time.sleep(0.1)
stop.set()
watcher.join()
print(json.dumps({"worst": max(gaps)}), file=sys.stderr)
os._exit(0)
"""
)


RECOVER = r"""
import os
import foundation
if os.path.isdir(".vantor/logs"):
    if os.path.exists(".vantor/logs/oxlet.log") and not os.path.isfile(".vantor/logs/oxlet.log"):
        os.remove(".vantor/logs/oxlet.log")  # the FIFO, with no reader now
    foundation.initialize_logging()
    foundation.shutdown_logging()
"""


def _measure(script: str, condition: str, modules: Path | None) -> dict:
    env = dict(os.environ)
    if modules is not None:
        env["PYTHONPATH"] = str(modules) + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(
            [sys.executable, "-c", script, condition],
            cwd=cwd,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
        # The run ends with os._exit, which leaves its journal: the next start
        # in the directory writes it out and removes it.
        subprocess.run(
            [sys.executable, "-c", RECOVER],
            cwd=cwd,
            env=env,
            stdout=subprocess.DEVNULL,
            timeout=60,
            check=True,
        )
    if done.returncode != 0:
        raise RuntimeError(f"{condition}: {done.stderr[-2000:]}")
    return json.loads(done.stderr.strip().splitlines()[-1])


def run() -> list[tuple[str, float, str, str]]:
    baseline = os.environ.get("OXLET_BENCH_BASELINE")
    builds = [("", None)] + ([(" (baseline)", Path(baseline))] if baseline else [])
    rows = []
    for condition in ["nothing wrong", "fifo", "lock"]:
        for suffix, modules in builds:
            m = _measure(LOOP, condition, modules)
            name = f"1 kHz logging loop, {condition}{suffix}"
            rows.append((name + ": worst call", m["worst"] * 1e3, "ms", ""))
            rows.append((name + ": 99.9th percentile", m["p999"] * 1e3, "ms", ""))
            rows.append((name + ": ticks served", m["served"], "of 8000", ""))
    for condition in ["logging thread", "held store lock"]:
        for suffix, modules in builds:
            m = _measure(GAP, condition, modules)
            rows.append(
                (f"control thread beside a {condition}{suffix}: worst gap", m["worst"] * 1e3, "ms", "")
            )
    return rows
