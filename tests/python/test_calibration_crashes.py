"""The calibration file under crashes, under several storing processes and
beside a program that saves it without taking the lock.

A driver interpreter (run from this file, cwd: a temp dir) forks workers that
store readings in a loop and report every store that returned; the driver
kills them with SIGKILL at random moments and checks the file after each kill
against its model: every set holds what the last reported store left, or
what the store in flight would have written. Workers are forked from an
interpreter that has already imported trimvault, so a kill cycle costs a few
milliseconds instead of an interpreter start. Every driver runs with a
timeout, so a store that never gets the lock fails the test instead of
hanging it."""

import ctypes
import itertools
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

CALIBRATION_FILE = "vantor.calibration.yml"
LOCK_FILE = ".vantor.calibration.yml.lock"  # stays; every other extra file is a leftover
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
        state[(kind, name)] = (
            tuple(trimvault.get_readings(t, name)) if trimvault.has_readings(t, name) else None
        )
    return state


def _stray_files():
    return sorted(f for f in os.listdir(".") if f not in (CALIBRATION_FILE, LOCK_FILE))


def crash_driver(kills, time_budget, seed):
    import trimvault

    rng = random.Random(seed)
    model = {key: None for key in SETS}  # what the file must hold
    next_store = (0, 0)  # (round, set index) of the store a worker does next
    stats = {
        "kills": 0,
        "stores": 0,
        "new_state_seen": 0,
        "old_state_seen": 0,
        "stray_files_max": 0,
        "stray_files_after_clean_store": None,
        "errors": [],
    }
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
            stats["errors"].append(
                f"kill {stats['kills']}: file holds {state}, expected {model} or {with_in_flight}"
            )
            break
        stats["stray_files_max"] = max(stats["stray_files_max"], len(_stray_files()))
        # Next life starts a fresh round so its values differ from all before.
        next_store = (max(in_flight[0], next_store[0]) + 1, 0)
    # One store that runs to the end: it must work whatever the kills left.
    trimvault.store_readings(trimvault.IR_SENSOR, 1.0, 0.0, "after")
    assert trimvault.get_readings(trimvault.IR_SENSOR, "after") == [1.0, 0.0]
    stats["stray_files_after_clean_store"] = _stray_files()
    return stats


def _fork_writer(start_pipe, body):
    """A forked process that runs `body` once the driver has closed its end of
    `start_pipe`; it dies with the driver, so a timeout of the driver leaves
    no stopped writer behind."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            os.close(start_pipe[1])
            os.read(start_pipe[0], 1)
            body()
            code = 0
        finally:
            os._exit(code)
    return pid


def many_writers(writers, stores, types):
    """`writers` processes each store `stores` sets of their own, writer i
    with type types[i]; meanwhile this process reads. Every store must be in
    the final file: with a lost update, a set would be missing or old."""
    import trimvault

    kinds = [trimvault.CalibrationType(t) for t in types]

    def store_all(index):
        def body():
            for n in range(stores):
                trimvault.store_readings(kinds[index], *_readings_for(n), f"w{index}-{n}")

        return body

    start = os.pipe()
    running = {_fork_writer(start, store_all(i)) for i in range(writers)}
    os.close(start[1])  # all writers start together
    errors = []
    seen = [0] * writers
    reads = 0
    while running:
        # The number of sets a writer has in the file never goes down.
        try:
            names = [trimvault.get_set_names(kind) for kind in kinds]
        except RuntimeError as exc:
            errors.append(f"read {reads}: {exc}")
            break
        reads += 1
        for i in range(writers):
            count = sum(name.startswith(f"w{i}-") for name in names[i])
            if count < seen[i]:
                errors.append(f"read {reads}: writer {i} had {seen[i]} sets, now {count}")
            seen[i] = max(seen[i], count)
        for pid in list(running):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                running.discard(pid)
                if status != 0:
                    errors.append(f"writer {pid} ended with status {status}: a store raised")
    for pid in running:
        os.waitpid(pid, 0)
    wrong = [
        f"w{i}-{n}"
        for i in range(writers)
        for n in range(stores)
        if trimvault.get_readings(kinds[i], f"w{i}-{n}") != list(_readings_for(n))
    ]
    return {
        "reads": reads,
        "errors": errors,
        "wrong": len(wrong),
        "first_wrong": wrong[:5],
        "stray_files": _stray_files(),
    }


def stopped_lock_holder(give_up=False):
    """A writer stopped (SIGSTOP) while it holds the lock: another store
    waits for it, and both stores are kept once it continues; with `give_up`,
    the writer stays stopped and the waiter gives up."""
    import fcntl

    import trimvault

    def store_forever():
        for n in itertools.count():
            trimvault.store_readings(trimvault.IR_SENSOR, *_readings_for(n), "holder")

    start = os.pipe()
    holder = _fork_writer(start, store_forever)
    os.close(start[1])
    result = {"caught": False}
    try:
        while not os.path.exists(LOCK_FILE):
            time.sleep(0.001)
        for _ in range(2000):
            time.sleep(random.uniform(0, 0.002))
            os.kill(holder, signal.SIGSTOP)
            os.waitpid(holder, os.WUNTRACED)
            with open(LOCK_FILE) as lock:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    result["caught"] = True  # the stopped writer holds the lock
                    break
            os.kill(holder, signal.SIGCONT)
        if result["caught"] and give_up:
            waiter = subprocess.Popen(
                [sys.executable, "-c", STORE_AND_REPORT, "waiter"], stdout=subprocess.PIPE, text=True
            )
            started = time.monotonic()
            result["waiter_outcome"] = json.loads(waiter.communicate(timeout=20)[0])
            result["gave_up_after"] = time.monotonic() - started
            os.kill(holder, signal.SIGCONT)
        elif result["caught"]:
            waiter = subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    "import trimvault\n"
                    "trimvault.store_readings(trimvault.IR_SENSOR, 0.75, 0.125, 'waiter')\n",
                ]
            )
            time.sleep(0.5)
            result["waited"] = waiter.poll() is None
            os.kill(holder, signal.SIGCONT)
            result["waiter_status"] = waiter.wait(timeout=20)
    finally:
        os.kill(holder, signal.SIGKILL)
        os.waitpid(holder, 0)
    result["waiter"] = trimvault.get_readings(trimvault.IR_SENSOR, "waiter")
    white, black = trimvault.get_readings(trimvault.IR_SENSOR, "holder")
    result["holder_consistent"] = white == int(white) and _readings_for(int(white)) == (white, black)
    return result


# One store in a fresh interpreter, of the set named by argv[1]: prints
# ["ok"] or ["error", message].
STORE_AND_REPORT = """
import json, sys, trimvault
try:
    trimvault.store_readings(trimvault.IR_SENSOR, 0.75, 0.125, sys.argv[1])
    print(json.dumps(["ok"]))
except RuntimeError as e:
    print(json.dumps(["error", str(e)]))
"""

SYS_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}


def _exchange_refused():
    """Why this directory's file system refuses renameat2's exchange, or None."""
    import ctypes
    import platform

    number = SYS_RENAMEAT2.get(platform.machine())
    if number is None:
        return f"no renameat2 number for {platform.machine()}"
    libc = ctypes.CDLL(None, use_errno=True)
    for name in ("probe-a", "probe-b"):
        Path(name).write_text(name)
    try:
        if libc.syscall(number, -100, b"probe-a", -100, b"probe-b", 2) != 0:
            return f"renameat2 RENAME_EXCHANGE: {os.strerror(ctypes.get_errno())}"
        return None
    finally:
        for name in ("probe-a", "probe-b"):
            os.unlink(name)


def _refuse_renameat2():
    """A seccomp filter making renameat2 fail with ENOSYS in this process and
    its children, as on a kernel or in a container without it (x86-64 only)."""
    import ctypes
    import errno
    import struct

    audit_arch_x86_64, ret_allow, ret_errno = 0xC000003E, 0x7FFF0000, 0x00050000
    # ld arch; jne x86-64 -> allow; ld nr; jne renameat2 -> allow; errno; allow
    program = [
        (0x20, 0, 0, 4),
        (0x15, 0, 3, audit_arch_x86_64),
        (0x20, 0, 0, 0),
        (0x15, 0, 1, SYS_RENAMEAT2["x86_64"]),
        (0x06, 0, 0, ret_errno | errno.ENOSYS),
        (0x06, 0, 0, ret_allow),
    ]
    filters = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))
    fprog = struct.pack("HxxxxxxQ", len(program), ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    prctl = libc.prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_ulong]
    if prctl(38, 1, None, 0, 0) != 0 or prctl(22, 2, fprog, 0, 0) != 0:  # NO_NEW_PRIVS, SECCOMP
        raise OSError(ctypes.get_errno(), "seccomp")


def _await_a_store(done_read, seconds=30):
    """Waits until the store loop has completed a store since the last call."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if os.read(done_read, 65536):
                return
        except BlockingIOError:
            pass
        time.sleep(0.001)


def lockless_editor(saves, refuse_exchange, seed):
    """An editor saves the calibration file `saves` times by write and rename,
    each save setting its key "editor" to the save's number in what the file
    holds, while another process stores in a loop; a save that a store
    overwrote is missing when the editor reads the file for its next save.
    With `refuse_exchange`, the stores run where renameat2 is refused."""

    if refuse_exchange:
        import platform

        if platform.machine() != "x86_64":
            return {"skip": f"the seccomp filter is written for x86-64, not {platform.machine()}"}
        _refuse_renameat2()
    elif (why := _exchange_refused()) is not None:
        return {"skip": f"the exchange is refused here ({why})"}
    import trimvault

    rng = random.Random(seed)
    trimvault.store_readings(trimvault.IR_SENSOR, 0.5, 0.25)
    stop_read, stop_write = os.pipe()
    report_read, report_write = os.pipe()
    # A byte for each store that completed: the editor waits for one now and
    # then, so that stores run among the saves however fast either side is.
    done_read, done_write = os.pipe()
    os.set_blocking(done_read, False)
    os.set_blocking(done_write, False)

    def store_loop():
        os.close(stop_write)
        os.close(done_read)
        os.set_blocking(stop_read, False)
        stored, gave_up = 0, 0
        while True:
            try:
                if os.read(stop_read, 1) == b"":
                    break
            except BlockingIOError:
                pass
            try:
                trimvault.store_readings(trimvault.IR_SENSOR, stored, 0.5, f"s{stored % 8}")
                stored += 1
                try:
                    os.write(done_write, b".")
                except BlockingIOError:
                    pass  # the editor has plenty waiting
            except RuntimeError as exc:
                if "another program replaced the file" not in str(exc):
                    raise
                gave_up += 1
        os.write(report_write, json.dumps([stored, gave_up]).encode())

    start = os.pipe()
    storer = _fork_writer(start, store_loop)
    os.close(start[1])
    os.close(stop_read)
    os.close(report_write)
    os.close(done_write)
    lost = []
    for n in range(saves + 1):
        with open(CALIBRATION_FILE) as current:
            text = current.read()
        found = re.search(r"^editor: (\d+)$", text, re.MULTILINE)
        if n > 0 and (found is None or int(found[1]) != n - 1):
            lost.append(n - 1)
        if n == saves:
            break
        text = text[: found.start()] + text[found.end() :] if found else text
        with open("editor.tmp", "w") as new:
            new.write(text.rstrip("\n") + f"\neditor: {n}\n")
        os.replace("editor.tmp", CALIBRATION_FILE)
        time.sleep(rng.uniform(0, 0.001))
        if n % 100 == 99:
            _await_a_store(done_read)
    os.close(stop_write)
    _, status = os.waitpid(storer, 0)
    stored, gave_up = json.loads(os.read(report_read, 100) or b"[0, 0]")
    return {
        "status": status,
        "stored": stored,
        "gave_up": gave_up,
        "lost": len(lost),
        "first_lost": lost[:5],
        "stray_files": _stray_files(),
    }


def large_file_stores(sets, writers):
    """`writers` processes store one set each, all at once, into a file of
    `sets` block-style sets, on one core that a busy process shares, so that
    a store takes longer than a waiting store's bound on a wait without
    progress: each waits for the others, and every store is kept."""
    import trimvault

    body = "".join(f"    set{i}:\n      white_tresh: 0.5\n      black_tresh: 0.25\n" for i in range(sets))
    Path(CALIBRATION_FILE).write_text("root:\n  ir-calibration:\n" + body)
    size = os.path.getsize(CALIBRATION_FILE)
    core = {min(os.sched_getaffinity(0))}

    def busy():
        os.sched_setaffinity(0, core)
        while True:
            pass

    def store_one(index):
        def body():
            os.sched_setaffinity(0, core)
            trimvault.store_readings(trimvault.IR_SENSOR, 0.75, 0.125, f"w{index}")

        return body

    start = os.pipe()
    hog = _fork_writer(start, busy)
    pids = [_fork_writer(start, store_one(i)) for i in range(writers)]
    started = time.monotonic()
    os.close(start[1])
    statuses = [os.waitpid(pid, 0)[1] for pid in pids]
    seconds = time.monotonic() - started
    os.kill(hog, signal.SIGKILL)
    os.waitpid(hog, 0)
    return {
        "bytes": size,
        "seconds": seconds,
        "statuses": statuses,
        "stored": [trimvault.get_readings(trimvault.IR_SENSOR, f"w{i}") for i in range(writers)],
        "sets": len(trimvault.get_set_names(trimvault.IR_SENSOR)),
    }


def _run_driver(fresh_python, *args, timeout=120):
    ran = fresh_python.run(Path(os.path.abspath(__file__)), *map(str, args), timeout=timeout)
    return json.loads(ran.stdout.strip().splitlines()[-1])


def test_sigkill_during_stores_leaves_old_or_new_readings(fresh_python):
    pytest.importorskip("trimvault")
    stats = _run_driver(fresh_python, "crash", 300, 15, 20240611)
    print(json.dumps(stats))
    assert stats["errors"] == []
    assert stats["kills"] >= 100, stats
    # The kills hit stores at every stage: some lives ended before their
    # store landed, some right after it.
    assert stats["old_state_seen"] > 0 and stats["new_state_seen"] > 0, stats
    assert stats["stores"] > 0, stats
    # Temporary files of killed stores do not pile up beside the file.
    assert stats["stray_files_after_clean_store"] == [], stats


@pytest.mark.parametrize("types", [(0, 0, 0, 0), (0, 1, 2, 0)], ids=["same type", "mixed types"])
def test_processes_storing_at_once_lose_nothing(fresh_python, types):
    pytest.importorskip("trimvault")
    stats = _run_driver(fresh_python, "many-writers", len(types), 100, ",".join(map(str, types)))
    print(json.dumps(stats))
    assert stats["errors"] == [] and stats["wrong"] == 0, stats
    assert stats["reads"] > 0 and stats["stray_files"] == [], stats


def test_store_waits_for_a_stopped_writer_holding_the_lock(fresh_python):
    pytest.importorskip("trimvault")
    stats = _run_driver(fresh_python, "stopped-holder", timeout=60)
    print(json.dumps(stats))
    assert stats["caught"], "never stopped the writer while it held the lock"
    assert stats["waited"], "a store ran while another one held the lock"
    assert stats["waiter_status"] == 0 and stats["waiter"] == [0.75, 0.125], stats
    assert stats["holder_consistent"], stats


def test_stopped_lock_holder_makes_a_waiting_store_give_up_and_leaves_the_file(fresh_python):
    pytest.importorskip("trimvault")
    stats = _run_driver(fresh_python, "stopped-holder", "give-up", timeout=60)
    print(json.dumps(stats))
    assert stats["caught"], "never stopped the writer while it held the lock"
    outcome = stats["waiter_outcome"]
    assert outcome[0] == "error" and outcome[1].startswith(
        "cannot write calibration file './vantor.calibration.yml': another process is storing"
    ), outcome
    assert stats["waiter"] == [0.0, 0.0], stats  # its store left the file


@pytest.mark.parametrize("refuse_exchange", [False, True], ids=["exchange", "renameat2 refused"])
def test_saves_of_a_lockless_editor_beside_stores_are_kept(fresh_python, refuse_exchange):
    pytest.importorskip("trimvault")
    stats = _run_driver(fresh_python, "editor", 1500, int(refuse_exchange), 20250101, timeout=120)
    print(json.dumps(stats))
    if "skip" in stats:
        pytest.skip(stats["skip"])
    # Stores ran among the saves (fewer where the build is slow: sanitizers,
    # emulation); most of the rest found the file replaced 3 times and gave up.
    assert stats["status"] == 0 and stats["stored"] >= 10, stats
    assert stats["stray_files"] == [], stats
    if refuse_exchange:
        # The stamp checked right before the rename: the rename of a save
        # can still land in between, rarely.
        assert stats["lost"] <= 1500 // 10, stats
    else:
        assert stats["lost"] == 0, stats


def test_stores_started_together_on_a_large_file_all_succeed(fresh_python):
    pytest.importorskip("trimvault")
    # The most sets of this shape a file may hold: 10 events of frame, 7 a
    # set, 30,000 in all, with room for the three new sets.
    sets = (30_000 - 10) // 7 - 3
    stats = _run_driver(fresh_python, "large-file", sets, 3, timeout=120)
    print(json.dumps(stats))
    assert 200_000 < stats["bytes"] < 524_288, stats
    assert stats["statuses"] == [0, 0, 0], stats
    assert stats["stored"] == [[0.75, 0.125]] * 3 and stats["sets"] == sets + 3, stats


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "crash":
        result = crash_driver(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    elif mode == "many-writers":
        result = many_writers(int(sys.argv[2]), int(sys.argv[3]), [int(t) for t in sys.argv[4].split(",")])
    elif mode == "editor":
        result = lockless_editor(int(sys.argv[2]), bool(int(sys.argv[3])), int(sys.argv[4]))
    elif mode == "large-file":
        result = large_file_stores(int(sys.argv[2]), int(sys.argv[3]))
    else:
        result = stopped_lock_holder(give_up=sys.argv[2:] == ["give-up"])
    print(json.dumps(result))
