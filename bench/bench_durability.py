"""How soon a warn is durable, and what the syncs of a rotation and of a first
start cost, measured with the writer's own syncs.

Each child interpreter runs under `strace -f --seccomp-bpf -ttt -T -e
trace=fsync,fdatasync` (only those two system calls stop the process), in a
working directory on the disk that holds the temporary directory, standard
output to /dev/null. The child notes the wall-clock time at which each warn
returned; the warn is durable when the first fdatasync/fsync that started
after its write completes (start + duration in strace's record), together
with the syncs that follow it at once in the same writer round (the
directories).

- From a warn's return until it is durable: 40 warns 50 ms apart, median and
  worst; healthy (nothing else logged) and with other records pending (2,000
  info records logged right before each warn, which its flush writes out
  first).
- The cost of a rotation: a warn that rotates oxlet.log (prefilled to 100
  bytes under the cap); and of a first start: initialize_logging and a warn in
  an empty working directory. Reported: the time the writer spent in syncs
  for it, and from the call until the last of them completed (durable with
  ours; before, the names were not synced at all); ours and, with
  OXLET_BENCH_BASELINE set to a directory holding other builds of the two
  modules (a build tree will do), the same for those, alternating, in the same run (median of 15 each).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# The log layout and a prefilled log, as the tests make them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from support import ROTATE_AT, prefill  # noqa: E402

CHILD = r"""
import json, os, sys, time
import foundation as f
mode = sys.argv[1]
returned = []
if mode == "rotation":
    f.initialize_logging()
    time.sleep(0.2)
    start = time.time()
    f.warn("rotating")
    returned.append(start)
    time.sleep(0.2)
elif mode == "first start":
    start = time.time()
    f.initialize_logging()
    f.warn("first")
    returned.append(start)
    time.sleep(0.2)
else:
    f.initialize_logging()
    for n in range(40):
        if mode == "pending":
            for i in range(2000):
                f.info(f"pending {n} {i}")
        f.warn(f"warn {n}")
        returned.append(time.time())
        time.sleep(0.05)
    time.sleep(0.2)
print(json.dumps(returned), file=sys.stderr)
"""

SYNC = re.compile(r"^(\d+)\s+(\d+\.\d+) (fsync|fdatasync)\(\d+\)\s+= \d+ <(\d+\.\d+)>")


def _run(mode: str, modules: str | None) -> tuple[list[float], list[tuple[float, float]]]:
    """Warn return times, and (start, end) of every sync, for one child."""
    cwd = Path(tempfile.mkdtemp(prefix="oxlet-bench-durability-"))
    try:
        if mode == "rotation":
            prefill(cwd, ROTATE_AT - 100)
        env = dict(os.environ)
        if modules:
            env["PYTHONPATH"] = modules
        trace = cwd / "trace.txt"
        strace = ["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-o", str(trace)]
        strace += ["-e", "trace=fsync,fdatasync", "-e", "signal=none"]
        done = subprocess.run(
            [*strace, sys.executable, "-c", CHILD, mode],
            cwd=cwd,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            check=True,
        )
        returned = json.loads(done.stderr.strip().splitlines()[-1])
        syncs = []
        for line in trace.read_text().splitlines():
            if match := SYNC.match(line):
                start = float(match[2])
                syncs.append((start, start + float(match[4])))
        return returned, syncs
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def _durable_after(returned: float, syncs: list[tuple[float, float]]) -> tuple[float, float] | None:
    """(time in syncs, time until durable) of the writer's round after a warn
    returned: the first sync that ends after it, and those that start before
    the previous one ended plus a millisecond (the same round)."""
    later = [s for s in syncs if s[1] > returned]
    if not later:
        return None
    round_ = [later[0]]
    for sync in later[1:]:
        if sync[0] > round_[-1][1] + 0.001:
            break
        round_.append(sync)
    return sum(end - start for start, end in round_), round_[-1][1] - returned


def _builds() -> list[tuple[str, str | None]]:
    builds = [("ours", None)]
    baseline = os.environ.get("OXLET_BENCH_BASELINE", "")
    if not baseline:
        return builds
    found = sorted({str(p.parent) for p in Path(baseline).rglob("*.cpython-312-*.so")})
    if found:
        builds.append(("before", ":".join(found)))
    return builds


def run() -> list[tuple[str, float, str, str]]:
    if shutil.which("strace") is None:
        return [("durability", float("nan"), "", "strace is not installed: nothing measured")]
    rows = []
    for mode, label in (("healthy", "healthy disk"), ("pending", "2,000 info records pending")):
        returned, syncs = _run(mode, None)
        waits = [d[1] * 1e3 for r in returned if (d := _durable_after(r, syncs))]
        note = f"{len(waits)} of {len(returned)} warns, writer's fdatasync completion (strace)"
        rows.append((f"warn return to durable, {label}, median", statistics.median(waits), "ms", note))
        rows.append((f"warn return to durable, {label}, worst", max(waits), "ms", note))
    builds = _builds()
    for mode in ("rotation", "first start"):
        results = {name: ([], []) for name, _ in builds}
        for _ in range(15):
            for name, modules in builds:
                returned, syncs = _run(mode, modules)
                if d := _durable_after(returned[0], syncs):
                    results[name][0].append(d[0] * 1e3)
                    results[name][1].append(d[1] * 1e3)
        for name, (in_syncs, until) in results.items():
            if not in_syncs:
                continue
            note = f"{name}, median of {len(in_syncs)}"
            rows.append((f"{mode}: writer time in syncs [{name}]", statistics.median(in_syncs), "ms", note))
            rows.append(
                (f"{mode}: call to the writer's last sync [{name}]", statistics.median(until), "ms", note)
            )
        if len(results) == 2 and all(results[name][1] for name in results):
            ratio = statistics.median(results["ours"][1]) / statistics.median(results["before"][1])
            rows.append(
                (
                    f"{mode}: call to the writer's last sync, ours / before",
                    ratio,
                    "x",
                    "side by side, alternating",
                )
            )
    return rows


if __name__ == "__main__":
    for row in run():
        print(*row, sep="\t")
