"""Several processes logging into one log directory: a start among 200 dead
journals beside a running neighbour, and 4 busy processes sharing one log.

Dead journals: a neighbour interpreter starts logging a warn every 5 ms. Then
200 interpreters start in the same working directory, 25 at a time, all
alive at once; at a signal each logs 100 numbered info records and reports,
and as soon as all have, the whole process group is SIGKILLed in one call,
so that each leaves its records unwritten in a journal of its own, whatever
form the journal takes. At once a new interpreter starts there. Reported:
its time from initialize_logging() until its first info() returns; the
neighbour's worst warn from the kill until all the dead processes' records
are in the log (or 30 s passed); and how many of those records are missing
from it then. Three runs.

Sharing: 4 interpreters (2 threads each) log 20,000 numbered info records per
thread as fast as they can into one log directory on the disk that holds the
temporary directory, standard output to /dev/null, while two processes spin
on each core; three runs. Reported: records dropped in the worst run (by the
log's drop-count lines and by the records missing).
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DEAD = 200
DEAD_BATCH = 25
DEAD_RECORDS = 100

NEIGHBOUR = r"""
import json, os, sys, time
import foundation
foundation.initialize_logging()
os.write(int(sys.argv[1]), b"r")
samples, n = [], 0
while not os.path.exists("stop"):
    start = time.monotonic()
    foundation.warn(f"neighbour {n}")
    samples.append((start, time.monotonic() - start))
    n += 1
    time.sleep(0.005)
print(json.dumps(samples), file=sys.stderr)
"""

# Each child reports "ready" (and "logged") as one byte on the descriptor
# named by its first argument; its stdin is a pipe that yields one byte per
# process at the signal; then it waits to be killed.
DYING = f"""
import os, sys, time
import foundation
foundation.initialize_logging()
report = int(sys.argv[1])
os.write(report, b"r")
os.read(0, 1)
for n in range({DEAD_RECORDS}):
    foundation.info(f"dead {{os.getpid()}} {{n}}")
os.write(report, b"l")
time.sleep(600)
"""

STARTER = r"""
import json, sys, time
import foundation
start = time.perf_counter()
foundation.initialize_logging()
foundation.info("first")
print(json.dumps({"start": time.perf_counter() - start}), file=sys.stderr)
foundation.shutdown_logging()
"""

BUSY = r"""
import os, sys, threading
import foundation
foundation.initialize_logging()
os.write(int(sys.argv[1]), b"r")
os.read(0, 1)
process, count = sys.argv[2], int(sys.argv[3])

def work(thread):
    info = foundation.info
    for n in range(count):
        info(f"busy {process} {thread} {n}")

threads = [threading.Thread(target=work, args=(t,)) for t in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
foundation.shutdown_logging()
"""
BUSY_PROCESSES = 4
SPINNERS_PER_CORE = 2
BUSY_RECORDS = 20_000  # per thread: 160,000 records, within oxlet.log and its 3 rotations


# With OXLET_BENCH_BASELINE set to a directory holding other builds of the two
# modules, every row is measured for those too, in the same run.
def _env(modules: Path | None) -> dict[str, str]:
    env = dict(os.environ)
    if modules is not None:
        env["PYTHONPATH"] = str(modules) + os.pathsep + env.get("PYTHONPATH", "")
    return env


DROPPED = re.compile(r"(\d+) log records below warn were dropped: the log file could not keep up")


def _messages(cwd: Path) -> list[str]:
    logs = cwd / ".vantor" / "logs"
    names = ("oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log")
    text = "".join((logs / n).read_text(errors="replace") for n in names if (logs / n).exists())
    return [line.split(" | ", 4)[-1] for line in text.splitlines()]


def _read_count(fd: int, byte: bytes, count: int, deadline: float) -> None:
    seen = 0
    while seen < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {seen} of {count} processes reported {byte!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError(f"the processes' pipe closed after {seen} of {count} reports")
        seen += chunk.count(byte)


def _gated(script: str, args: list[str], cwd: Path, env: dict[str, str], go_r: int, ready_w: int, **extra):
    """A child that reports on `ready_w` and waits for its go on standard input."""
    return subprocess.Popen(
        [sys.executable, "-c", script, str(ready_w), *args],
        cwd=cwd,
        env=env,
        stdin=go_r,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        pass_fds=(ready_w,),
        **extra,
    )


def _kill_dying(cwd: Path, ready_r: int, ready_w: int, env: dict[str, str]) -> float:
    """Makes the dead journals; returns when they were made (monotonic)."""
    go_r, go_w = os.pipe()
    dying: list[subprocess.Popen] = []
    try:
        deadline = time.monotonic() + 300
        for first in range(0, DEAD, DEAD_BATCH):
            for _ in range(first, min(DEAD, first + DEAD_BATCH)):
                group = dying[0].pid if dying else 0
                dying.append(_gated(DYING, [], cwd, env, go_r, ready_w, process_group=group))
            _read_count(ready_r, b"r", len(dying) - first, deadline)
        os.write(go_w, b"g" * DEAD)
        _read_count(ready_r, b"l", DEAD, deadline)
        killed = time.monotonic()
        os.killpg(dying[0].pid, signal.SIGKILL)
        return killed
    finally:
        for process in dying:
            if process.poll() is None:
                process.kill()
            process.wait()
        os.close(go_r)
        os.close(go_w)


def _dead_journals(modules: Path | None) -> dict[str, float]:
    env = _env(modules)
    with tempfile.TemporaryDirectory() as name:
        cwd = Path(name)
        ready_r, ready_w = os.pipe()
        with open(cwd / "neighbour.err", "w") as err:
            neighbour = subprocess.Popen(
                [sys.executable, "-c", NEIGHBOUR, str(ready_w)],
                cwd=cwd,
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=err,
                pass_fds=(ready_w,),
            )
        try:
            _read_count(ready_r, b"r", 1, time.monotonic() + 60)
            killed = _kill_dying(cwd, ready_r, ready_w, env)
            started = subprocess.run(
                [sys.executable, "-c", STARTER],
                cwd=cwd,
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                timeout=120,
                check=True,
            )
            start = json.loads(started.stderr.strip().splitlines()[-1])["start"]
            wanted = DEAD * DEAD_RECORDS
            until = time.monotonic() + 30
            while True:
                found = {m for m in _messages(cwd) if m.startswith("dead ")}
                if len(found) >= wanted or time.monotonic() > until:
                    break
                time.sleep(0.2)
            (cwd / "stop").touch()
            neighbour.wait(timeout=60)
        finally:
            if neighbour.poll() is None:
                neighbour.kill()
                neighbour.wait()
            os.close(ready_r)
            os.close(ready_w)
        samples = json.loads((cwd / "neighbour.err").read_text().strip().splitlines()[-1])
        worst = max((d for t, d in samples if t + d >= killed), default=0.0)
    return {"start": start, "worst warn": worst, "recovered": len(found), "wanted": wanted}


def _sharing(modules: Path | None) -> int:
    env = _env(modules)
    spinners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"])
        for _ in range(SPINNERS_PER_CORE * len(os.sched_getaffinity(0)))
    ]
    try:
        with tempfile.TemporaryDirectory() as name:
            cwd = Path(name)
            ready_r, ready_w = os.pipe()
            go_r, go_w = os.pipe()
            try:
                busy = [
                    _gated(BUSY, [str(p), str(BUSY_RECORDS)], cwd, env, go_r, ready_w)
                    for p in range(BUSY_PROCESSES)
                ]
                _read_count(ready_r, b"r", BUSY_PROCESSES, time.monotonic() + 120)
                os.write(go_w, b"g" * BUSY_PROCESSES)
                for process in busy:
                    process.wait(timeout=300)
            finally:
                for fd in (ready_r, ready_w, go_r, go_w):
                    os.close(fd)
            found = _messages(cwd)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    counted = sum(int(match[1]) for m in found if (match := DROPPED.fullmatch(m)))
    written = {m for m in found if m.startswith("busy ")}
    missing = BUSY_PROCESSES * 2 * BUSY_RECORDS - len(written)
    return max(counted, missing)


def run() -> list[tuple[str, float, str, str]]:
    baseline = os.environ.get("OXLET_BENCH_BASELINE")
    builds = [("", None)] + ([(" (baseline)", Path(baseline))] if baseline else [])
    rows = []
    for suffix, modules in builds:
        dead = [_dead_journals(modules) for _ in range(3)]
        starts = sorted(d["start"] * 1e3 for d in dead)
        warns = [d["worst warn"] * 1e3 for d in dead]
        rows += [
            (
                f"py start among {DEAD} dead journals{suffix}: initialize_logging + first info, median of 3",
                starts[1],
                "ms",
                "runs " + ", ".join(f"{v:.0f}" for v in starts),
            ),
            (
                f"py neighbour's worst warn while {DEAD} dead journals are recovered{suffix}: worst of 3",
                max(warns),
                "ms",
                "a warn every 5 ms; runs " + ", ".join(f"{v:.0f}" for v in warns),
            ),
            (
                f"py   records of the dead processes missing from the log{suffix}",
                sum(d["wanted"] - d["recovered"] for d in dead),
                f"of {3 * DEAD * DEAD_RECORDS}",
                "target 0; 30 s after the start at most",
            ),
        ]
    for suffix, modules in builds:
        runs = [_sharing(modules) for _ in range(3)]
        rows.append(
            (
                f"py records dropped, {BUSY_PROCESSES} busy processes (2 threads each) sharing one log"
                f"{suffix}:"
                " worst of 3",
                max(runs),
                f"of {BUSY_PROCESSES * 2 * BUSY_RECORDS}",
                "2 spinners per core; target 0; runs " + ", ".join(map(str, runs)),
            )
        )
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
