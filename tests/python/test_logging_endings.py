"""The last records before any ending of a process reach the log, once each:
what a process had not written out when it died is recovered from its journal
by the next process that logs in the directory, or by a neighbour already
logging there. A burst on a busy but healthy machine drops nothing, and the
faults of the file system that used to hang or silence logging do neither.
Every scenario runs in a child interpreter with a timeout, so a hang fails."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from support import (
    DROPPED,
    RECOVERED,
    SMALL_SHM,
    entries,
    journals,
    log_files,
    messages,
    records_of_one_process,
    wait_until,
)

RECORDS = 2000

# How a process that logs ends, and the status it ends with. The first six
# end before the interpreter finalises; the rest are normal ends.
ENDINGS = {
    "SIGKILL": ("os.kill(os.getpid(), signal.SIGKILL)", -9),
    "SIGSEGV": ("ctypes.string_at(0)", -11),
    "SIGTERM": ("os.kill(os.getpid(), signal.SIGTERM); time.sleep(10)", -15),
    "SIGHUP": ("os.kill(os.getpid(), signal.SIGHUP); time.sleep(10)", -1),
    "abort": ("os.abort()", -6),
    "os._exit": ("os._exit(0)", 0),
    "return": ("pass", 0),
    "sys.exit": ("sys.exit(0)", 0),
    "exception": ("raise RuntimeError('the end')", 1),
    "SIGINT": ("os.kill(os.getpid(), signal.SIGINT); time.sleep(10)", -2),
}
ABNORMAL = list(ENDINGS)[:6]

# Logs RECORDS numbered records as fast as it can, then ends as argv[1] says.
DYING = f"""
import ctypes, os, resource, signal, sys, time
import foundation as f
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
ENDINGS = {ENDINGS!r}
f.initialize_logging()
with open("pid", "w") as file:
    file.write(str(os.getpid()))
for n in range({RECORDS}):
    f.info(f"record {{n}}")
exec(ENDINGS[sys.argv[1]][0])
"""

# The next process to log in the directory.
NEXT = """
import foundation as f
f.initialize_logging()
f.shutdown_logging()
"""

# A process already logging in the directory, slowly, until told to stop.
NEIGHBOUR = """
import os, time
import foundation as f
f.initialize_logging()
n = 0
while not os.path.exists("stop"):
    f.info(f"neighbour {n}")
    n += 1
    time.sleep(0.05)
f.shutdown_logging()
"""

# What a child interpreter imports to reach the helpers of support.py.
SUPPORT = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})"


def die(fresh_python, cwd, ending):
    """Runs DYING to its end in `cwd`; returns its pid."""
    # Under the sanitizers (make test-sanitize) their runtimes would catch
    # the fault and report it as theirs: the process is to die of it.
    env = {name: os.environ.get(name, "") + ":handle_segv=0" for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)
        ran = fresh_python.run(DYING, ending, cwd=cwd, stdout="stdout.txt", timeout=60, check=False)
    assert ran.returncode == ENDINGS[ending][1], ran.stderr[-2000:]
    return int((cwd / "pid").read_text())


@pytest.mark.parametrize("ending", ENDINGS)
def test_every_record_is_in_the_log_once_however_the_process_ends(fresh_python, tmp_path, ending):
    pid = die(fresh_python, tmp_path, ending)
    before = messages(tmp_path)
    written_before = sum(1 for m in before if m.startswith("record "))
    # A death in the middle of a write leaves part of a line, which the next
    # process finishes; one of the records, unless it is the process's first
    # line, the one initialize_logging writes.
    torn = not log_files(tmp_path)["oxlet.log"].endswith("\n") and any(
        m.startswith("Logging to directory: ") for m in before
    )
    if ending not in ABNORMAL:
        assert journals(tmp_path, pid) == [], "a normal end left its journal behind"
    fresh_python.run(NEXT, cwd=tmp_path, stdout="stdout.txt", timeout=30)
    found = entries(tmp_path)
    recovered = records_of_one_process(found, "record ", RECORDS, pid)
    assert recovered == RECORDS - written_before - torn
    if ending not in ABNORMAL:
        assert not any(RECOVERED.fullmatch(m) for *_, m in found)
    assert journals(tmp_path) == []


def test_a_full_dev_shm_moves_the_journal_to_the_log_directory(fresh_python, tmp_path):
    ran = fresh_python.run(DYING, "os._exit", cwd=tmp_path, preload=SMALL_SHM, timeout=60, check=False)
    if ran.returncode == 77:
        pytest.skip("no mount namespace of its own here")
    assert ran.returncode == 0, ran.stderr[-2000:]
    assert "cannot make the journal" not in ran.stderr, ran.stderr[-2000:]
    pid = int((tmp_path / "pid").read_text())
    assert [journal.parent for journal in journals(tmp_path, pid)] == [tmp_path / ".vantor" / "logs"]
    fresh_python.run(NEXT, cwd=tmp_path, timeout=30)
    records_of_one_process(entries(tmp_path), "record ", RECORDS, pid)
    assert journals(tmp_path) == []


@pytest.mark.parametrize("ending", ABNORMAL)
def test_a_neighbour_already_logging_recovers_a_dead_process_on_its_own(fresh_python, tmp_path, ending):
    neighbour = fresh_python.start(NEIGHBOUR, cwd=tmp_path, stdout="neighbour.txt", timeout=60)
    assert wait_until(lambda: "neighbour 0" in messages(tmp_path), 20), "the neighbour never logged"
    assert journals(tmp_path) != [], "the neighbour logs without a journal where it belongs"
    pid = die(fresh_python, tmp_path, ending)
    # Within a few periodic checks of the neighbour, with no process starting.
    recovered_in_time = wait_until(lambda: journals(tmp_path, pid) == [], 5)
    (tmp_path / "stop").touch()
    neighbour.finish()
    assert recovered_in_time, "the neighbour left the dead process's journal"
    found = entries(tmp_path)
    records_of_one_process(found, "record ", RECORDS, pid)
    neighbours = [m for *_, m in found if m.startswith("neighbour ")]
    assert neighbours == [f"neighbour {n}" for n in range(len(neighbours))]
    assert journals(tmp_path) == []


# P0 (a subreaper, so it reaps the orphan) forks P1, which logs and forks P2.
# The victim (argv[1]) logs its 1,000 records and is killed; the survivor
# logs part of its own before the victim dies and part after, then waits
# until its own periodic check has recovered the victim's journal (a child
# that kept the parent's lock alive would make it wait forever). P0 writes
# the pids and how each ended to "ends".
FORK = """
import ctypes, os, signal, sys, time
from pathlib import Path
import foundation as f
from support import journals, wait_until

victim = sys.argv[1]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

p1 = os.fork()
if p1 == 0:
    f.initialize_logging()
    for n in range(500):
        f.info(f"parent {n}")
    parent = os.getpid()
    p2 = os.fork()
    if p2 == 0:
        if victim == "child":
            for n in range(1000):
                f.info(f"child {n}")
            os.kill(os.getpid(), signal.SIGKILL)
        for n in range(500):
            f.info(f"child {n}")
        wait_until(lambda: os.getppid() != parent, 20)
        for n in range(500, 1000):
            f.info(f"child {n}")
        if not wait_until(lambda: journals(Path.cwd(), parent) == [], 8):
            os._exit(3)
        sys.exit(0)
    with open("p2", "w") as file:
        file.write(str(p2))
    for n in range(500, 1000):
        f.info(f"parent {n}")
    if victim == "parent":
        os.kill(os.getpid(), signal.SIGKILL)
    if os.waitstatus_to_exitcode(os.waitpid(p2, 0)[1]) != -9:
        os._exit(4)
    if not wait_until(lambda: journals(Path.cwd(), p2) == [], 8):
        os._exit(3)
    for n in range(1000, 1100):
        f.info(f"parent {n}")
    sys.exit(0)

ends = {}
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    ends[pid] = os.waitstatus_to_exitcode(status)
p2 = int(open("p2").read())
with open("ends", "w") as file:
    file.write(f"{p1} {p2} {ends.get(p1)} {ends.get(p2)}")
f.initialize_logging()
f.shutdown_logging()
"""


@pytest.mark.parametrize("victim", ["parent", "child"])
def test_a_forked_pair_keeps_every_record_when_one_is_killed(fresh_python, victim):
    ran = fresh_python.run(FORK, victim, preload=SUPPORT, stdout="stdout.txt", timeout=60)
    p1, p2, end1, end2 = (ran.cwd / "ends").read_text().split()
    # A killed child is reaped by P1, which checks how it ended.
    assert (end1, end2) == (("-9", "0") if victim == "parent" else ("0", "None")), ran.stderr[-2000:]
    p1, p2 = int(p1), int(p2)
    found = entries(ran.cwd)
    records_of_one_process(found, "parent ", 1000 if victim == "parent" else 1100, p1)
    records_of_one_process(found, "child ", 1000, p2)
    assert journals(ran.cwd) == []


BURST = """
import foundation as f
f.initialize_logging()
for n in range(3000):
    f.info(f"burst {n} " + "x" * 8192)
f.shutdown_logging()
"""


@pytest.fixture
def busy_cores():
    """Two processes spinning on every core the tests may use, for the test's length."""
    spinners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"])
        for _ in range(2 * len(os.sched_getaffinity(0)))
    ]
    yield
    for spinner in spinners:
        spinner.kill()
        spinner.wait()


def test_a_burst_on_busy_cores_drops_nothing(fresh_python, busy_cores, workdir):
    # On tmpfs, where a write never waits for a disk: any drop is the CPU's.
    ran = fresh_python.run(BURST, cwd=workdir, stdout=os.devnull, timeout=180)
    found = messages(ran.cwd)
    dropped = [m for m in found if DROPPED.fullmatch(m)]
    assert not dropped, (dropped, ran.stderr[-3000:])
    assert "cannot keep up" not in ran.stderr, ran.stderr[-2000:]
    numbers = [int(m.split()[1]) for m in found if m.startswith("burst ")]
    # Rotation keeps the newest four files: the records are the last ones, all
    # of them unless the oldest file was rotated away.
    first = numbers[0] if "oxlet.3.log" in log_files(ran.cwd) else 0
    assert numbers == list(range(first, 3000))
    assert len(numbers) > 2000


FORK_FROM_A_THREAD = """
import os, sys, threading, time
import foundation as f

f.initialize_logging()
forked = []

def work():
    pid = os.fork()
    if pid:
        forked.append(pid)
        return
    f.info("child forked from a thread")
    exec(sys.argv[1])

thread = threading.Thread(target=work)
thread.start()
thread.join()
deadline = time.monotonic() + 10
while os.waitpid(forked[0], os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(forked[0], 9)
        sys.exit("the child forked from a thread never ended")
    time.sleep(0.05)
f.shutdown_logging()
"""


# How the forked child's thread function ends.
THREAD_ENDINGS = {"return": "pass", "sys.exit": "sys.exit(0)"}


@pytest.mark.parametrize("ending", THREAD_ENDINGS)
def test_a_child_forked_from_a_thread_ends(fresh_python, tmp_path, ending):
    fresh_python.run(
        FORK_FROM_A_THREAD, THREAD_ENDINGS[ending], cwd=tmp_path, stdout="stdout.txt", timeout=30
    )
    fresh_python.run(NEXT, cwd=tmp_path, stdout="stdout.txt", timeout=30)
    assert messages(tmp_path).count("child forked from a thread") == 1


FIFO = """
import os, sys
import foundation as f

if sys.argv[1] == "before":
    os.makedirs(".vantor/logs")
    os.mkfifo(".vantor/logs/oxlet.log")
f.initialize_logging()
f.info("an info")
if sys.argv[1] == "while running":
    os.remove(".vantor/logs/oxlet.log")
    os.mkfifo(".vantor/logs/oxlet.log")
f.warn("a warn")
f.shutdown_logging()
"""


@pytest.mark.parametrize("when", ["before", "while running"])
def test_a_fifo_at_the_log_path_blocks_no_call(fresh_python, when):
    ran = fresh_python.run(FIFO, when, stdout="stdout.txt", timeout=30)
    assert "[oxlet log]" in ran.stderr and "oxlet.log" in ran.stderr, ran.stderr


REMOVED = """
import os, shutil, sys, time
import foundation as f

f.initialize_logging()
f.info("before the removal")
exec(sys.argv[1])
deadline, n = time.monotonic() + 5, 0
while not os.path.exists(".vantor/logs/oxlet.log"):
    if time.monotonic() > deadline:
        sys.exit("the log directory never came back")
    f.info(f"after the removal {n}")
    n += 1
    time.sleep(0.05)
f.error("back")
f.shutdown_logging()
print(n)
"""


@pytest.mark.parametrize(
    "removal", ['shutil.rmtree(".vantor/logs")', 'os.rename(".vantor/logs", ".vantor/old")']
)
def test_a_removed_log_directory_comes_back(fresh_python, removal):
    ran = fresh_python.run(REMOVED, removal, stdout="stdout.txt", timeout=30)
    logged = int(ran.stdout.split("\n")[-2])
    found = messages(ran.cwd)
    assert found[-1] == "back"
    after = [m for m in found if m.startswith("after the removal ")]
    numbers = [int(m.split()[-1]) for m in after]
    assert numbers == sorted(set(numbers)) and set(numbers) <= set(range(logged))
    # Whatever came before the directory did is written or counted.
    dropped = sum(int(match[1]) for m in found if (match := DROPPED.fullmatch(m)))
    assert len(numbers) + dropped >= logged


def test_a_record_larger_than_the_pending_bound_is_written(fresh_python):
    big = "big " + "z" * (4 * 1024 * 1024 + 1000)
    ran = fresh_python.run(
        f"""
        import foundation as f
        f.initialize_logging()
        f.info("before the big one")
        f.info("big " + "z" * {len(big) - 4})
        f.info("after the big one")
        f.shutdown_logging()
    """,
        stdout=os.devnull,
        timeout=60,
    )
    assert messages(ran.cwd)[1:] == ["before the big one", big, "after the big one"]
