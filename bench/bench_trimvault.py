"""trimvault's four operations against the same operations written in Python
with PyYAML (C loader and dumper where available), on files of 1, 100 and
1,000 sets. Both stores replace the file atomically and flush it to disk;
the native benchmark bench_trimvault shows the store without the flush."""
from __future__ import annotations

import os
import shutil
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


def _fill(sets):
    os.path.exists(FILE) and os.remove(FILE)
    document = {"root": {"ir-calibration": {
        f"set{i}": {"white_tresh": 0.5, "black_tresh": 0.25} for i in range(sets)}}}
    with open(FILE, "w") as f:
        yaml.dump(document, f, Dumper=Dumper, sort_keys=False, default_flow_style=False)


def run():
    rows = []
    ir = trimvault.IR_SENSOR
    operations = {
        "get_readings": (lambda: trimvault.get_readings(ir, "set0"),
                         lambda: py_get_readings("ir-calibration", "set0")),
        "has_readings": (lambda: trimvault.has_readings(ir, "set0"),
                         lambda: py_has_readings("ir-calibration", "set0")),
        "get_set_names": (lambda: trimvault.get_set_names(ir),
                          lambda: py_get_set_names("ir-calibration")),
        "store_readings": (lambda: trimvault.store_readings(ir, 0.5, 0.25, "set0"),
                           lambda: py_store_readings("ir-calibration", 0.5, 0.25, "set0")),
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
    finally:
        os.chdir(here)
        shutil.rmtree(workdir)
    return rows
