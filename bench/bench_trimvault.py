"""trimvault's four operations against the same operations written in Python
with PyYAML (C loader and dumper where available), on files of 1, 100 and
1,000 sets. Both stores replace the file atomically and flush it to disk;
the native benchmark bench_trimvault shows the store without the flush.

Two ratios measured side by side: a store on a small file against the floor
of any durable replacement (temporary, write, fsync, rename, directory
fsync: no lock, no YAML), and a store in a directory of 5,000 other files
against the same store in an otherwise empty directory."""

from __future__ import annotations

import os
import shutil
import statistics
import tempfile
import time

import yaml

import trimvault

FILE = "vantor.calibration.yml"
SIZES = (1, 100, 1000)
Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
Dumper = getattr(yaml, "CSafeDumper", yaml.SafeDumper)


# --- the same operations in Python -----------------------------------------


def _section(key):
    if not os.path.exists(FILE) or os.path.getsize(FILE) == 0:
        return None
    with open(FILE, "rb") as f:
        document = yaml.load(f, Loader=Loader)
    root = (document or {}).get("root")
    section = (root or {}).get(key) if isinstance(root, dict) else None
    if isinstance(section, dict) and "white_tresh" in section and "black_tresh" in section:
        section.setdefault("default", {})
        section["default"]["white_tresh"] = float(section.pop("white_tresh"))
        section["default"]["black_tresh"] = float(section.pop("black_tresh"))
    return section


def py_get_readings(key, name):
    section = _section(key)
    if not section or name not in section:
        return [0.0, 0.0]
    return [float(section[name]["white_tresh"]), float(section[name]["black_tresh"])]


def py_has_readings(key, name):
    section = _section(key)
    entry = section.get(name) if section else None
    return isinstance(entry, dict) and "white_tresh" in entry and "black_tresh" in entry


def py_get_set_names(key):
    section = _section(key)
    return [str(k) for k, v in (section or {}).items() if isinstance(v, dict)]


def py_store_readings(key, white, black, name):
    document = None
    if os.path.exists(FILE) and os.path.getsize(FILE) > 0:
        with open(FILE, "rb") as f:
            document = yaml.load(f, Loader=Loader)
    document = document or {}
    section = document.setdefault("root", {}).setdefault(key, {})
    entry = section.setdefault(name, {})
    entry["white_tresh"], entry["black_tresh"] = white, black
    text = yaml.dump(document, Dumper=Dumper, sort_keys=False, default_flow_style=False)
    temporary = FILE + ".tmp"
    with open(temporary, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, FILE)
    directory = os.open(".", os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def durable_write_floor(text, directory):
    temporary = os.path.join(directory, ".floor.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, os.path.join(directory, "floor.yml"))
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# --- measuring ---------------------------------------------------------------


def _per_call(fn, budget=0.4):
    """Best of three rounds, in microseconds per call."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    count = max(3, int(budget / 3 / once))
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(count):
            fn()
        best = min(best, (time.perf_counter() - start) / count)
    return best * 1e6


def _side_by_side(first, second, pairs=300):
    """Median time of each in microseconds and the median of their ratio,
    from calls made in pairs (alternating which goes first), so that both of
    a pair see the same disk load: the flush to disk makes single calls
    vary several-fold on a shared machine."""
    first(), second()
    times = ([], [])
    ratios = []
    for n in range(pairs):
        pair = [0.0, 0.0]
        for index in (0, 1) if n % 2 == 0 else (1, 0):
            fn = (first, second)[index]
            start = time.perf_counter()
            fn()
            pair[index] = time.perf_counter() - start
        times[0].append(pair[0])
        times[1].append(pair[1])
        ratios.append(pair[0] / pair[1])
    return statistics.median(times[0]) * 1e6, statistics.median(times[1]) * 1e6, statistics.median(ratios)


def _ratios(workdir):
    rows = []
    ir = trimvault.IR_SENSOR
    small = os.path.join(workdir, "small")
    crowded = os.path.join(workdir, "crowded")
    for directory in (small, crowded):
        os.mkdir(directory)
        os.chdir(directory)
        _fill(1)
    for i in range(5000):
        open(os.path.join(crowded, f"other-{i:04d}.txt"), "w").close()

    def store_in(directory):
        def store():
            os.chdir(directory)
            trimvault.store_readings(ir, 0.5, 0.25, "set0")

        return store

    os.chdir(small)
    store_in(small)()
    with open(FILE, "rb") as f:
        text = f.read()
    store_us, floor_us, ratio = _side_by_side(store_in(small), lambda: durable_write_floor(text, small))
    rows.append(
        (
            "trimvault store 1 set / durable-write floor",
            ratio,
            "ratio",
            f"median of pairs; store {store_us:.1f} us, floor {floor_us:.1f} us (limit 1.3)",
        )
    )
    # The same ratio on larger files: what parsing, checking and writing the
    # YAML add to the durable write of the same text.
    for sets in (100, 1000):
        directory = os.path.join(workdir, f"sets-{sets}")
        os.mkdir(directory)
        os.chdir(directory)
        _fill(sets)
        store_in(directory)()
        with open(FILE, "rb") as f:
            text = f.read()
        store_us, floor_us, ratio = _side_by_side(
            store_in(directory), lambda t=text, d=directory: durable_write_floor(t, d), pairs=60
        )
        rows.append(
            (
                f"trimvault store {sets} sets / durable-write floor",
                ratio,
                "ratio",
                f"median of pairs; store {store_us:.1f} us, floor {floor_us:.1f} us",
            )
        )
    crowded_us, empty_us, ratio = _side_by_side(store_in(crowded), store_in(small))
    rows.append(
        (
            "trimvault store among 5,000 files / in empty dir",
            ratio,
            "ratio",
            f"median of pairs; {crowded_us:.1f} us vs {empty_us:.1f} us (limit 1.1)",
        )
    )
    return rows


def _fill(sets):
    os.path.exists(FILE) and os.remove(FILE)
    document = {
        "root": {
            "ir-calibration": {f"set{i}": {"white_tresh": 0.5, "black_tresh": 0.25} for i in range(sets)}
        }
    }
    with open(FILE, "w") as f:
        yaml.dump(document, f, Dumper=Dumper, sort_keys=False, default_flow_style=False)


# The costliest shape of file under the bounds (Limits.hpp): one flow
# mapping of keys without values, just under 30,000 parser events.
LARGEST = "root: {" + ", ".join(f"k{i}" for i in range(14_990)) + "}\n"
CALL = """
import resource, sys, time
import trimvault
open("vantor.calibration.yml", "w").write(sys.argv[1])
ir = trimvault.IR_SENSOR
call = {"get_readings": lambda: trimvault.get_readings(ir),
        "store_readings": lambda: trimvault.store_readings(ir, 0.5, 0.25, "new")}[sys.argv[2]]
start = time.perf_counter()
call()
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def _largest_legal_file(workdir):
    """Time and peak memory (of a fresh interpreter, all included) of one
    call on the largest legal file of the costliest shape."""
    import subprocess
    import sys

    rows = []
    for name in ("get_readings", "store_readings"):
        runs = []
        for _ in range(5):
            out = subprocess.run(
                [sys.executable, "-c", CALL, LARGEST, name],
                cwd=workdir,
                capture_output=True,
                text=True,
                check=True,
            ).stdout.split()
            runs.append((float(out[0]), int(out[1])))
        seconds = statistics.median(r[0] for r in runs)
        peak_mb = max(r[1] for r in runs) / 1024
        rows.append(
            (
                f"trimvault {name} largest legal file",
                seconds * 1e3,
                "ms/call",
                f"{len(LARGEST)} bytes, flow mapping of 14,990 keys; peak RSS {peak_mb:.0f} MB (goal 100 ms, 64 MB)",  # noqa: E501 - a literal text
            )
        )
    return rows


def run():
    rows = []
    ir = trimvault.IR_SENSOR
    operations = {
        "get_readings": (
            lambda: trimvault.get_readings(ir, "set0"),
            lambda: py_get_readings("ir-calibration", "set0"),
        ),
        "has_readings": (
            lambda: trimvault.has_readings(ir, "set0"),
            lambda: py_has_readings("ir-calibration", "set0"),
        ),
        "get_set_names": (lambda: trimvault.get_set_names(ir), lambda: py_get_set_names("ir-calibration")),
        "store_readings": (
            lambda: trimvault.store_readings(ir, 0.5, 0.25, "set0"),
            lambda: py_store_readings("ir-calibration", 0.5, 0.25, "set0"),
        ),
    }
    previous = {}
    here = os.getcwd()
    # On the real disk: /tmp here is not a tmpfs, and the flush must hit storage.
    workdir = tempfile.mkdtemp(prefix="bench-trimvault-")
    try:
        os.chdir(workdir)
        for sets in SIZES:
            for name, (native, python) in operations.items():
                _fill(sets)
                ours = _per_call(native)
                _fill(sets)
                theirs = _per_call(python)
                note = f"PyYAML {theirs:.1f} us, speed-up x{theirs / ours:.2f}"
                if name in previous:
                    grow = ours / previous[name][1]
                    note += f"; x{grow:.1f} for x{sets // previous[name][0]} sets"
                previous[name] = (sets, ours)
                rows.append((f"trimvault {name} {sets} sets", ours, "us/op", note))
        rows.extend(_ratios(workdir))
        rows.extend(_largest_legal_file(workdir))
    finally:
        os.chdir(here)
        shutil.rmtree(workdir)
    return rows
