"""The calibration file under crashes and under two writing processes.

A driver interpreter (run from this file, cwd: a temp dir) forks workers that
store readings in a loop and report every store that returned; the driver
kills them with SIGKILL at random moments and checks the file after each kill
against its model: every set holds what the last reported store left, or
what the store in flight would have written. Workers are forked from an
interpreter that has already imported trimvault, so a kill cycle costs a few
milliseconds instead of an interpreter start."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

CALIBRATION_FILE = "vantor.calibration.yml"
# (type value, set name): two sections, several sets in one of them.
SETS = [(0, "default"), (0, "arena"), (0, "field-2"), (1, "default")]


def _readings_for(round_number):
    # Exact in 32 bits for any round below 2**23.
    return float(round_number), -(round_number + 0.5)


def _run_store_loop(trimvault, sets, first_round, report_fd):
    """Stores round after round; reports 'round index' after each store."""
    kinds = {value: trimvault.CalibrationType(value) for value, _ in sets}
    round_number = first_round
    while True:
        for index, (kind, name) in enumerate(sets):
            white, black = _readings_for(round_number)
            trimvault.store_readings(kinds[kind], white, black, name)
            os.write(report_fd, b"%d %d\n" % (round_number, index))
        round_number += 1


def _read_reports(fd):
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    os.close(fd)
    return [tuple(map(int, line.split())) for line in data.decode().splitlines()]


def _read_file_state(trimvault, sets):
    """What the file holds for each set; raises if it does not parse."""
    state = {}
    for kind, name in sets:
        t = trimvault.CalibrationType(kind)
        state[(kind, name)] = (tuple(trimvault.get_readings(t, name))
                               if trimvault.has_readings(t, name) else None)
    return state


def _stray_files():
    return sorted(f for f in os.listdir(".") if f != CALIBRATION_FILE)


def crash_driver(kills, time_budget, seed):
    import trimvault

    rng = random.Random(seed)
    model = {key: None for key in SETS}  # what the file must hold
    next_store = (0, 0)  # (round, set index) of the store a worker does next
    stats = {"kills": 0, "stores": 0, "new_state_seen": 0, "old_state_seen": 0,
             "stray_files_max": 0, "stray_files_after_clean_store": None, "errors": []}
    deadline = time.monotonic() + time_budget
    while stats["kills"] < kills and time.monotonic() < deadline:
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_fd)
                _run_store_loop(trimvault, SETS, next_store[0], write_fd)
            finally:
                os._exit(1)
        os.close(write_fd)
        # Short lives (kills during the first store) and longer ones.
        time.sleep(rng.choice([rng.uniform(0, 0.003), rng.uniform(0.003, 0.04)]))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        stats["kills"] += 1
        if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
            # The worker stopped on its own: a store raised.
            stats["errors"].append(f"kill {stats['kills']}: worker ended with status {status}")
            break
        reports = _read_reports(read_fd)
        for round_number, index in reports:
            model[SETS[index]] = _readings_for(round_number)
        stats["stores"] += len(reports)
        if reports:
            last_round, last_index = reports[-1]
            in_flight = (last_round + (last_index + 1) // len(SETS), (last_index + 1) % len(SETS))
        else:
            in_flight = next_store  # a life starts at set 0 of round next_store[0]
        with_in_flight = dict(model)
        with_in_flight[SETS[in_flight[1]]] = _readings_for(in_flight[0])
        try:
            state = _read_file_state(trimvault, SETS)
        except Exception as exc:  # noqa: BLE001 - any failure to read is the finding
            stats["errors"].append(f"kill {stats['kills']}: file unreadable: {exc}")
            break
        if state == model:
            stats["old_state_seen"] += 1
        elif state == with_in_flight:
            stats["new_state_seen"] += 1
            model = with_in_flight
        else:
            stats["errors"].append(f"kill {stats['kills']}: file holds {state}, "
                                   f"expected {model} or {with_in_flight}")
            break
        stats["stray_files_max"] = max(stats["stray_files_max"], len(_stray_files()))
        # Next life starts a fresh round so its values differ from all before.
        next_store = (max(in_flight[0], next_store[0]) + 1, 0)
    # One store that runs to the end: it must work whatever the kills left.
    trimvault.store_readings(trimvault.IR_SENSOR, 1.0, 0.0, "after")
    assert trimvault.get_readings(trimvault.IR_SENSOR, "after") == [1.0, 0.0]
    stats["stray_files_after_clean_store"] = _stray_files()
    return stats


def two_writers(duration, seed):
    """Two processes store different sets alternately while this one reads."""
    import trimvault

    writers = []
    for index in range(2):
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_fd)
                _run_store_loop(trimvault, [SETS[index]], 1, write_fd)
            finally:
                os._exit(1)
        os.close(write_fd)
        writers.append((pid, read_fd))
    reads = 0
    errors = []
    lost = {name: 0 for _, name in SETS[:2]}
    missing_after_store = 0
    last_seen = {key: 0.0 for key in SETS[:2]}
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        try:
            # One call per set: a has_readings/get_readings pair could see two
            # different files. Writers never store a pair of zeros, which is
            # what get_readings answers for a missing set.
            state = {}
            for kind, name in SETS[:2]:
                value = tuple(trimvault.get_readings(trimvault.CalibrationType(kind), name))
                state[(kind, name)] = None if value == (0.0, 0.0) else value
        except Exception as exc:  # noqa: BLE001 - a torn file is the finding
            errors.append(f"read {reads}: {exc}")
            break
        reads += 1
        for key, value in state.items():
            if value is None:
                missing_after_store += last_seen[key] > 0
                continue
            white, black = value
            if white != int(white) or _readings_for(int(white)) != value:
                errors.append(f"{key} holds {value}, which no writer stored")
            if white < last_seen[key]:
                lost[key[1]] += 1  # the other writer wrote back an older copy
            last_seen[key] = white
    stores = 0
    for pid, read_fd in writers:
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
            errors.append(f"writer {pid} ended with status {status}: a store raised")
        stores += len(_read_reports(read_fd))
    final = _read_file_state(trimvault, SETS[:2])
    return {"reads": reads, "stores": stores, "errors": errors,
            "went_back": lost, "vanished": missing_after_store,
            "final": {name: value for (_, name), value in final.items()}}


def _run_driver(tmp_path, *args, timeout=120):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *map(str, args)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_sigkill_during_stores_leaves_old_or_new_readings(tmp_path):
    pytest.importorskip("trimvault")
    stats = _run_driver(tmp_path, "crash", 300, 15, 20240611)
    print(json.dumps(stats))
    assert stats["errors"] == []
    assert stats["kills"] >= 100, stats
    # The kills hit stores at every stage: some lives ended before their
    # store landed, some right after it.
    assert stats["old_state_seen"] > 0 and stats["new_state_seen"] > 0, stats
    assert stats["stores"] > 0, stats
    # Temporary files of killed stores do not pile up beside the file.
    assert stats["stray_files_after_clean_store"] == [], stats


def test_two_processes_storing_different_sets_never_corrupt_the_file(tmp_path):
    pytest.importorskip("trimvault")
    stats = _run_driver(tmp_path, "two-writers", 3, 7)
    print(json.dumps(stats))
    assert stats["errors"] == []
    assert stats["reads"] > 50 and stats["stores"] > 50, stats
    # Whatever was lost, the file still holds readings for both sets that one
    # of the writers stored (checked value by value while they ran).
    assert all(value is not None for value in stats["final"].values()), stats


def test_store_removes_only_temporaries_whose_writer_is_gone(tmp_path, monkeypatch):
    trimvault = pytest.importorskip("trimvault")
    import fcntl

    monkeypatch.chdir(tmp_path)
    dead = subprocess.Popen(["true"])
    dead.wait()
    prefix = f".{CALIBRATION_FILE}.tmp-"
    stale = tmp_path / f"{prefix}{dead.pid}-0"
    live_owner = tmp_path / f"{prefix}{os.getppid()}-0"
    locked = tmp_path / f"{prefix}{dead.pid}-1"  # owner gone, but someone holds its lock
    unrelated = tmp_path / f".other.yml.tmp-{dead.pid}-0"
    for path in [stale, live_owner, locked, unrelated]:
        path.write_text("partial")
    with open(locked) as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        trimvault.store_readings(trimvault.IR_SENSOR, 0.5, 0.25)
    assert not stale.exists()
    assert live_owner.exists() and locked.exists() and unrelated.exists()
    assert trimvault.get_readings(trimvault.IR_SENSOR) == [0.5, 0.25]


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "crash":
        result = crash_driver(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    else:
        result = two_writers(float(sys.argv[2]), int(sys.argv[3]))
    print(json.dumps(result))
