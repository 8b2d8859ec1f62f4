"""Faults around the journal that must neither lose a record, nor write one
twice, nor hold up a call: a recoverer killed at any instant, a log that
cannot take what is recovered, a stalled sync, a fork when no thread can
start, and several busy processes sharing one log. Every scenario runs in a
child interpreter with a timeout, so a hang fails."""

import os
import random
import signal
import uuid
from pathlib import Path

import pytest
from support import (
    DROPPED,
    entries,
    journals,
    log_and_die,
    messages,
    records_of_one_process,
    under,
    wait_until,
)
from test_logging_endings import busy_cores  # noqa: F401 - a fixture

DEAD = 20_000  # records a dead process leaves in its journal

# oxlet.log a FIFO nobody reads: every record waits in the journal.
UNREAD_LOG = 'import os; os.makedirs(".vantor/logs"); os.mkfifo(".vantor/logs/oxlet.log")'

RECOVERER = """
import time
import foundation as f
f.initialize_logging()
f.info("recoverer")
time.sleep(2.5)
f.shutdown_logging()
"""

NEXT = """
import foundation as f
f.initialize_logging()
f.shutdown_logging()
"""

APPENDS = "write,pwrite64,writev,pwritev,pwritev2"
REMOVALS = "unlink,unlinkat,rename,renameat,renameat2"


def strace_kill(calls: str, path: Path, when: str = "") -> list[str]:
    """strace, killing its tracee at its first (or `when`th) call of `calls` on `path`."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={calls}",
            "-e", f"inject={calls}:signal=SIGKILL{when}", "-P", str(path)]  # fmt: skip


@pytest.fixture
def dead_journal(fresh_python, tmp_path):
    """A process that died with DEAD records in its journal (none written:
    oxlet.log was a FIFO nobody read, now an empty file): (cwd, pid, journal)."""
    pid = log_and_die(fresh_python, tmp_path, "dead ", DEAD, preload=UNREAD_LOG)
    [journal] = journals(tmp_path, pid)
    log = tmp_path / ".vantor" / "logs" / "oxlet.log"
    log.unlink()
    log.touch()
    yield tmp_path, pid, journal
    journal.unlink(missing_ok=True)


def every_dead_record_once(cwd: Path) -> None:
    found = [m for m in messages(cwd) if m.startswith("dead ")]
    assert found == [f"dead {n}" for n in range(DEAD)], (len(found), len(set(found)))


# Where strace kills the recoverer: at its removal of the dead journal, and
# at its first, second and tenth append to the log.
KILLS = {
    "removal": (REMOVALS, "journal", ""),
    "first append": (APPENDS, "log", ""),
    "second append": (APPENDS, "log", ":when=2"),
    "tenth append": (APPENDS, "log", ":when=10"),
}


@pytest.mark.parametrize("kill", KILLS)
def test_a_recoverer_killed_in_the_middle_writes_nothing_twice(fresh_python, dead_journal, kill):
    cwd, pid, journal = dead_journal
    calls, target, when = KILLS[kill]
    path = journal if target == "journal" else cwd / ".vantor" / "logs" / "oxlet.log"
    ran = fresh_python.run(
        under(strace_kill(calls, path, when), RECOVERER), cwd=cwd, check=False, timeout=120
    )
    assert ran.returncode == -9, f"the recoverer was never killed:\n{ran.stderr[-3000:]}"
    if kill == "removal":
        assert journal.exists(), "killed at its removal, yet the journal is gone"
    fresh_python.run(NEXT, cwd=cwd, stdout="stdout.txt", timeout=60)
    every_dead_record_once(cwd)
    assert journals(cwd) == []


@pytest.mark.parametrize("seed", range(3))
def test_a_recoverer_killed_at_a_random_instant_writes_nothing_twice(fresh_python, dead_journal, seed):
    cwd, _, _ = dead_journal
    log = cwd / ".vantor" / "logs" / "oxlet.log"
    recoverer = fresh_python.start(RECOVERER, cwd=cwd, stdout="stdout.txt", check=False, timeout=60)
    # Once the log holds a random part of what is recovered (its lines take
    # about 90 bytes each): the recovery is then at a random point of its way.
    part = random.Random(seed).uniform(0.05, 0.9) * DEAD * 90
    while log.stat().st_size < part and recoverer.running():
        pass
    os.killpg(recoverer.pid, signal.SIGKILL)
    recoverer.finish()
    fresh_python.run(NEXT, cwd=cwd, stdout="stdout.txt", timeout=60)
    every_dead_record_once(cwd)
    assert journals(cwd) == []


def flocked(path: Path) -> bool:
    """Whether some process holds a flock on the file at `path` (/proc/locks)."""
    status = path.stat()
    at = f" {os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino} "
    with open("/proc/locks") as locks:
        return any(" FLOCK " in line and at in line for line in locks)


# A program of another log directory looks at every journal in /dev/shm (it
# removes those whose log directory is gone); strace makes any lock it takes
# of the dead journal last 2 s. The next program here runs at once if it
# does: a dead journal held by a mere look must not pass for a live one.
def test_a_program_of_another_directory_never_holds_a_dead_journal(
    fresh_python, dead_journal, tmp_path_factory
):
    cwd, _, journal = dead_journal
    slow_lock = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock",
                 "-e", "inject=flock:delay_exit=2000000", "-P", str(journal)]  # fmt: skip
    other = fresh_python.start(under(slow_lock, NEXT), cwd=tmp_path_factory.mktemp("elsewhere"), timeout=60)
    while other.running() and not flocked(journal):
        pass
    fresh_python.run(NEXT, cwd=cwd, stdout="stdout.txt", timeout=60)
    other.finish()
    every_dead_record_once(cwd)
    assert journals(cwd) == []


# How oxlet.log is made unable to take records while a dead journal is
# recovered (the file-size limit of a full disk is the recoverer's own), and
# how it is made able again.
CANNOT_TAKE = {
    "a FIFO nobody reads": (lambda log: (log.unlink(), os.mkfifo(log)), lambda log: log.unlink()),
    "a full disk": (lambda log: None, lambda log: None),
}
FULL_DISK = """
import os, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
size = os.path.getsize(".vantor/logs/oxlet.log")
resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
"""


@pytest.mark.parametrize("fault", CANNOT_TAKE)
def test_a_dead_journal_waits_for_a_log_that_can_take_its_records(fresh_python, tmp_path, fault):
    pid = log_and_die(fresh_python, tmp_path, "dead ", 300)
    [journal] = journals(tmp_path, pid)
    cannot, can = CANNOT_TAKE[fault]
    log = tmp_path / ".vantor" / "logs" / "oxlet.log"
    cannot(log)
    ran = fresh_python.run(
        RECOVERER,
        cwd=tmp_path,
        preload=FULL_DISK if fault == "a full disk" else "",
        stdout="stdout.txt",
        timeout=60,
    )
    assert journal.exists(), f"the records went nowhere, and the journal is gone:\n{ran.stderr[-2000:]}"
    can(log)
    fresh_python.run(NEXT, cwd=tmp_path, stdout="stdout.txt", timeout=60)
    records_of_one_process(entries(tmp_path), "dead ", 300, pid)
    assert journals(tmp_path) == []


# Every fdatasync of the process is held 3 s (a slow SD card): after a warn's
# sync has started, the calls below warn fill the journal and go on.
STALLED_SYNC = """
import time
import foundation as f
f.initialize_logging()
f.warn("the sync after this one stalls")
worst = 0.0
for n in range(60_000):
    start = time.perf_counter()
    f.info(f"r{n} " + "." * 100)
    worst = max(worst, time.perf_counter() - start)
f.shutdown_logging()
print(worst)
"""
DELAYED_SYNC = ["strace", "-f", "-qq", "-o", "syncs.txt", "--seccomp-bpf", "-e", "trace=fdatasync",
                "-e", "inject=fdatasync:delay_enter=3000000"]  # fmt: skip


def test_a_stalled_sync_holds_up_no_call_below_warn(fresh_python, tmp_path):
    ran = fresh_python.run(under(DELAYED_SYNC, STALLED_SYNC), cwd=tmp_path, stdout="stdout.txt", timeout=180)
    worst = float(ran.stdout.split("\n")[-2])
    # A hang would last the 3 s of the sync; a busy machine does not make 0.5 s of a call.
    assert worst < 0.5, worst
    found = messages(tmp_path)
    dropped = sum(int(match[1]) for m in found if (match := DROPPED.fullmatch(m)))
    kept = [int(m.split()[0][1:]) for m in found if m.startswith("r")]
    # Each record is written, or dropped and counted.
    assert kept == sorted(set(kept)) and len(kept) + dropped == 60_000, (len(kept), dropped)
    assert "fdatasync(" in (tmp_path / "syncs.txt").read_text(), "no sync was held up"


# While the sync after a warn is held (10 s, that one only), the records
# logged after it still reach the file: a sync holds up no append.
APPENDS_DURING_SYNC = """
import time
import foundation as f
f.initialize_logging()
f.warn("the sync after this one stalls")
time.sleep(0.5)
for n in range(200):
    f.info(f"a{n} " + "." * 1000)
start = time.monotonic()
while "a199 " not in open(".vantor/logs/oxlet.log").read() and time.monotonic() - start < 8:
    time.sleep(0.05)
print(time.monotonic() - start)
"""
FIRST_SYNC_HELD = ["strace", "-f", "-qq", "-o", "syncs.txt", "--seccomp-bpf", "-e", "trace=fdatasync",
                   "-e", "inject=fdatasync:delay_enter=10000000:when=1"]  # fmt: skip


def test_a_held_sync_holds_up_no_append(fresh_python, tmp_path):
    ran = fresh_python.run(
        under(FIRST_SYNC_HELD, APPENDS_DURING_SYNC), cwd=tmp_path, stdout="stdout.txt", timeout=180
    )
    waited = float(ran.stdout.split("\n")[-2])
    assert "fdatasync(" in (tmp_path / "syncs.txt").read_text(), "no sync was held up"
    # 8 s against a 10 s hold: the records were appended while it lasted.
    assert waited < 8, "the records logged after the warn waited for its sync"


# No thread can be started (every clone refused): the warn is written on the
# logging thread, and is still to be made durable, on that thread then.
WARN_WITHOUT_THREADS = """
import time
import foundation as f
f.initialize_logging()
f.warn("durable without a thread")
deadline = time.monotonic() + 10
while "fdatasync(" not in open("syncs.txt").read() and time.monotonic() < deadline:
    time.sleep(0.05)
f.shutdown_logging()
"""
NO_THREADS = ["strace", "-f", "-qq", "-o", "syncs.txt", "--seccomp-bpf", "-e", "trace=fdatasync,clone,clone3",
              "-e", "inject=clone,clone3:error=EAGAIN"]  # fmt: skip


def test_a_warn_is_made_durable_where_no_thread_can_start(fresh_python, tmp_path):
    ran = fresh_python.run(under(NO_THREADS, WARN_WITHOUT_THREADS), cwd=tmp_path, timeout=120)
    assert "cannot start the writer thread" in ran.stderr, ran.stderr[-2000:]
    assert messages(tmp_path)[-1] == "durable without a thread"
    assert "fdatasync(" in (tmp_path / "syncs.txt").read_text(), "the warn was never synced"


def pids_cgroup_root() -> Path | None:
    """A pids cgroup hierarchy this process may make cgroups in (v1, or v2
    with the pids controller), or None."""
    v1 = Path("/sys/fs/cgroup/pids")
    if (v1 / "cgroup.procs").exists() and os.access(v1, os.W_OK):
        return v1
    for v2 in (Path("/sys/fs/cgroup"), Path("/sys/fs/cgroup/unified")):
        controllers = v2 / "cgroup.controllers"
        if controllers.exists() and "pids" in controllers.read_text().split() and os.access(v2, os.W_OK):
            try:
                (v2 / "cgroup.subtree_control").write_text("+pids")
            except OSError:
                continue
            return v2
    return None


@pytest.fixture
def pids_cgroup():
    """A new pids cgroup (its root, itself), removed at the end."""
    root = pids_cgroup_root()
    if root is None or os.geteuid() != 0:
        pytest.skip("no pids cgroup can be made here (needs root and a pids controller, v1 or v2)")
    cgroup = root / f"oxlet-test-{uuid.uuid4().hex[:12]}"
    try:
        cgroup.mkdir()
    except OSError as e:
        pytest.skip(f"cannot make a pids cgroup: {e}")
    yield root, cgroup
    assert wait_until(lambda: not (cgroup / "cgroup.procs").read_text().split(), 30)
    cgroup.rmdir()


# The parent moves into a cgroup whose pids.max is its number of threads:
# the fork takes the last place, for the child, and no thread can start.
FULL_PIDS = """
import os, sys, time
import foundation as f
root, cgroup = sys.argv[1:3]
f.initialize_logging()
f.info("parent before the fork")
with open(cgroup + "/cgroup.procs", "w") as file:
    file.write(str(os.getpid()))
limit = len(os.listdir("/proc/self/task"))
for attempt in range(400):
    with open(cgroup + "/pids.max", "w") as file:
        file.write(str(limit))
    try:
        pid = os.fork()
        break
    except BlockingIOError:
        # A thread that ended is counted a moment longer; one that the fork
        # keeps takes a place: the child still takes the last one.
        time.sleep(0.01)
        limit += attempt % 100 == 99
else:
    sys.exit("the fork itself was refused")
if pid == 0:
    f.info("child record")
    f.warn("child warn")
    f.shutdown_logging()
    os._exit(0)
for n in range(100):
    f.info(f"parent after the fork {n}")
f.warn("parent warn")
_, status = os.waitpid(pid, 0)
with open(root + "/cgroup.procs", "w") as file:
    file.write(str(os.getpid()))
f.info("parent at its end")
f.shutdown_logging()
print(os.waitstatus_to_exitcode(status))
"""


def test_a_fork_at_a_full_pids_cgroup_leaves_the_parent_running(fresh_python, tmp_path, pids_cgroup):
    root, cgroup = pids_cgroup
    ran = fresh_python.run(FULL_PIDS, str(root), str(cgroup), cwd=tmp_path, check=False, timeout=60)
    assert ran.returncode == 0, f"the parent did not go on:\n{ran.stderr[-3000:]}"
    assert ran.stdout.split("\n")[-2] == "0", ran.stdout[-1000:]
    found = messages(tmp_path)
    parent = [m for m in found if m.startswith("parent ")]
    assert parent == ["parent before the fork"] + [f"parent after the fork {n}" for n in range(100)] + [
        "parent warn",
        "parent at its end",
    ]
    # The child logs without a writer of its own, or says why not.
    child = [m for m in found if m.startswith("child ")]
    assert child == ["child record", "child warn"] or "[oxlet log]" in ran.stderr, (child, ran.stderr)


# Records of each thread: all of them fit in the log's four files.
SHARED = 22_000
# The two cores of a small robot, which spinners of busy_cores share.
TWO_CORES = "import os; os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])"
# Two threads logging as fast as they can.
SHARER = f"""
import sys, threading
import foundation as f
f.initialize_logging()

def work(t):
    for n in range({SHARED}):
        f.info(f"p{{sys.argv[1]}} t{{t}} r{{n}}")

threads = [threading.Thread(target=work, args=(t,)) for t in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
f.shutdown_logging()
"""


def test_four_busy_processes_sharing_one_log_drop_nothing(fresh_python, busy_cores, tmp_path):  # noqa: F811
    sharers = [
        fresh_python.start(SHARER, str(k), cwd=tmp_path, preload=TWO_CORES, stdout=os.devnull, timeout=240)
        for k in range(4)
    ]
    stderr = "".join(sharer.finish().stderr for sharer in sharers)
    found = messages(tmp_path)
    assert not [m for m in found if DROPPED.fullmatch(m)], stderr[-3000:]
    records = sorted(m for m in found if m.startswith("p"))
    expected = sorted(f"p{k} t{t} r{n}" for k in range(4) for t in range(2) for n in range(SHARED))
    assert records == expected
