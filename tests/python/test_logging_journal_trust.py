"""The journal cannot be turned against the program by another user, a
container or a leftover: whatever sits at the names it makes or scans, the
program keeps running, keeps every record of its own, and writes nothing
foreign into its log. Every scenario runs in a child interpreter with a
timeout, and the programs that meet a planted file run under an
address-space bound, so that an allocation as large as a file claims fails."""

import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from support import (
    LOG_AND_DIE,
    NOBODY,
    RECOVERED,
    SMALL_SHM,
    as_nobody,
    bounded,
    entries,
    journal_places,
    journals,
    log_and_die,
    messages,
    records_of_one_process,
    remove_journals_of,
    under,
    wait_until,
)

# A user who is neither root nor the owner of the log directory.
STRANGER = 12345
OWN = 400  # records root's program logs

# Root's program: waits for "go", logs OWN records over a few of its
# periodic checks (saying "logging" on the way), and dies of SIGKILL.
ROOT_PROGRAM = f"""
import os, signal, time
import foundation as f
with open("pid", "w") as file:
    file.write(str(os.getpid()))
while not os.path.exists("go"):
    time.sleep(0.01)
f.initialize_logging()
for n in range({OWN}):
    f.info(f"own {{n}}")
    if n == 100:
        open("logging", "w").close()
    time.sleep(0.006)
os.kill(os.getpid(), signal.SIGKILL)
"""

NEXT = """
import foundation as f
f.initialize_logging()
f.info("after")
f.shutdown_logging()
"""

# The random parts of the names planted before the start and while it logs.
BEFORE_START = "0123456789abcdef"
WHILE_LOGGING = "fedcba9876543210"


def header_fields(data: bytes) -> dict[str, int]:
    """The journal header's first fields: magic, capacity, pid, checked, the
    log directory's device and inode, written, written_out."""
    capacity, pid, checked, device, inode, written, written_out = struct.unpack_from("<QqQQQQQ", data, 8)
    return {"capacity": capacity, "written": written, "written_out": written_out}


def plant_bytes(path: Path, data: bytes, owner: int, size: int | None = None) -> None:
    with open(path, "wb") as file:
        file.write(data)
        if size is not None:
            file.truncate(size)
    os.chown(path, owner, owner)
    path.chmod(0o600)


def forged(material: Path, change) -> bytes:
    data = bytearray(material.read_bytes())
    header = header_fields(data)
    laid_out = len(data) == 4096 + header["capacity"] and header["written"] > header["written_out"]
    assert laid_out, f"the journal's header is not laid out as the forgeries assume: {header}"
    change(data, header)
    return bytes(data)


def past_capacity(data: bytearray, header: dict[str, int]) -> None:
    struct.pack_into("<Q", data, 48, header["written_out"] + 64 * header["capacity"])


def huge_frame(data: bytearray, header: dict[str, int]) -> None:
    at = 4096 + header["written_out"] % header["capacity"]
    data[at : at + 8] = b"\xff" * 8


def huge_capacity(data: bytearray, header: dict[str, int]) -> None:
    struct.pack_into("<Q", data, 8, 1 << 40)


def by_nobody(*command: str):
    return lambda path, _: as_nobody(*command, str(path))


def owned_by(owner: int, size: int | None = None):
    return lambda path, data: plant_bytes(path, data, owner, size)


# Each hostile object: what it is made of, from the materials made for the
# case (a valid journal of this log directory, of nobody's other one, of
# root's other one, and root's own journal of this one as a link's target),
# and how it is planted at `path`.
PLANTS = {
    "sparse file of 1 TiB": (None, by_nobody("truncate", "-s", "1T")),
    "header claiming 1 TiB": (
        lambda m: forged(m["here"], huge_capacity)[:4096],
        owned_by(NOBODY, size=4096 + (1 << 40)),
    ),
    "offsets past the capacity": (lambda m: forged(m["here"], past_capacity), owned_by(NOBODY)),
    "frame claiming gigabytes": (lambda m: forged(m["here"], huge_frame), owned_by(NOBODY)),
    "empty file": (None, by_nobody("touch")),
    "directory": (None, by_nobody("mkdir")),
    "FIFO": (None, by_nobody("mkfifo")),
    "link to root's journal": (None, lambda path, m: as_nobody("ln", "-s", str(m["root here"]), str(path))),
    "valid journal of another user": (lambda m: m["here"].read_bytes(), owned_by(STRANGER)),
    "journal moved in from another log directory": (
        lambda m: m["nobody elsewhere"].read_bytes(),
        owned_by(NOBODY),
    ),
    "own journal moved in from another log directory": (
        lambda m: m["root elsewhere"].read_bytes(),
        owned_by(0),
    ),
}
# The materials each needs.
NEEDS = {
    "header claiming 1 TiB": ["here"],
    "offsets past the capacity": ["here"],
    "frame claiming gigabytes": ["here"],
    "link to root's journal": ["root here"],
    "valid journal of another user": ["here"],
    "journal moved in from another log directory": ["nobody elsewhere"],
    "own journal moved in from another log directory": ["root elsewhere"],
}


@pytest.fixture
def hold():
    """A directory of root's own in /dev/shm (not at any journal name) for materials."""
    path = Path(tempfile.mkdtemp(prefix="hold-", dir="/dev/shm"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def cleaned():
    """Directories whose journal names in /dev/shm are cleared at the end of the test."""
    directories: list[Path] = []
    yield directories
    for directory in directories:
        remove_journals_of(directory)


def journal_of_dead(fresh_python, cwd: Path, hold: Path, name: str, user: int | None) -> Path:
    """A valid journal of `cwd`'s log directory holding "foreign " records,
    left by a process of `user` (root: None) killed there, moved to `hold`;
    what that process wrote to the log is removed with the log."""
    options = (
        {"user": user, "preload": "import resource, signal, threading, foundation"}
        if user is not None
        else {}
    )
    pid = log_and_die(fresh_python, cwd, "foreign ", 300, **options)
    [journal] = journals(cwd, pid)
    shutil.move(journal, hold / name)
    (cwd / "pid").unlink()
    # The directory stays: the journal names it.
    for log in (cwd / ".vantor" / "logs").glob("oxlet*.log"):
        log.unlink()
    return hold / name


def planted_names(cwd: Path, pid: int, random: str) -> tuple[list[Path], list[Path]]:
    """The journal names of `cwd`'s log directory for `pid`: as the program
    names its journals now (pid and random part), and as it used to (pid only)."""
    places = journal_places(cwd)
    new = [directory / f"{prefix}{pid}.{random}.journal" for directory, prefix in places]
    old = [directory / f"{prefix}{pid}.journal" for directory, prefix in places]
    return new, old


@pytest.mark.parametrize("kind", PLANTS)
def test_a_hostile_file_at_a_journal_name_changes_nothing(fresh_python, shared_dir, hold, cleaned, kind):
    # The log directory belongs to nobody, so that nobody's files pass the
    # owner check and meet every other one.
    here, nobody_elsewhere, root_elsewhere = (shared_dir / name for name in ("here", "other", "root"))
    for directory in (here, nobody_elsewhere):
        as_nobody("mkdir", "-p", str(directory / ".vantor" / "logs"))
    root_elsewhere.mkdir()
    cleaned.extend([here, nobody_elsewhere, root_elsewhere])
    makers = {
        "here": (here, NOBODY),
        "nobody elsewhere": (nobody_elsewhere, NOBODY),
        "root elsewhere": (root_elsewhere, None),
        "root here": (here, None),
    }
    materials = {
        need: journal_of_dead(fresh_python, makers[need][0], hold, need.replace(" ", "-"), makers[need][1])
        for need in NEEDS.get(kind, [])
    }
    if "root here" in materials:
        victim_before = materials["root here"].read_bytes()
    assert journals(here) == []
    make, plant = PLANTS[kind]
    content = make(materials) if make else materials

    with pytest.MonkeyPatch.context() as patch:
        program = fresh_python.start(bounded(ROOT_PROGRAM, patch), cwd=here, stdout="stdout.txt", check=False)
        assert wait_for_file(program, here / "pid")
        pid = int((here / "pid").read_text())
        new, old = planted_names(here, pid, BEFORE_START)
        for path in new + old:
            plant(path, content)
        planted = {path: fingerprint(path) for path in new + old}
        (here / "go").touch()
        assert wait_for_file(program, here / "logging"), program.finish().stderr[-3000:]
        later_new, later_old = planted_names(here, 777, WHILE_LOGGING)
        for path in later_new + later_old:
            plant(path, content)
        planted |= {path: fingerprint(path) for path in later_new + later_old}
        ran = program.finish()
        assert ran.returncode == -9, f"the program did not live to its end:\n{ran.stderr[-3000:]}"
        after = fresh_python.run(bounded(NEXT, patch), cwd=here, stdout="stdout.txt", check=False)
        assert after.returncode == 0, after.stderr[-3000:]

    found = entries(here)
    records_of_one_process(found, "own ", OWN, pid)
    assert "after" in messages(here)
    assert not [m for *_, m in found if m.startswith("foreign ")], "a foreign record reached the log"
    recoveries = [int(match[2]) for *_, m in found if (match := RECOVERED.fullmatch(m))]
    assert set(recoveries) <= {pid}, recoveries
    # Left alone: reported once by the process that found it, never removed or changed.
    for path in new:
        assert ran.stderr.count(str(path)) == 1, (str(path), ran.stderr[-3000:])
    for path in later_new:
        assert ran.stderr.count(str(path)) <= 1, (str(path), ran.stderr[-3000:])
    for path, before in planted.items():
        assert os.path.lexists(path), f"{path} was removed"
        assert fingerprint(path) == before, f"{path} was changed"
    if "root here" in materials:
        assert materials["root here"].read_bytes() == victim_before, "written through the link"


def fingerprint(path: Path) -> tuple[int, int, bytes]:
    """The kind, size and first page of what is at `path` (not followed)."""
    status = os.lstat(path)
    if not stat.S_ISREG(status.st_mode):
        return status.st_mode, 0, b""
    with open(path, "rb") as file:
        return status.st_mode, status.st_size, file.read(4096)


def wait_for_file(child, path: Path) -> bool:
    """Waits until `path` exists (True) or `child` ended (False); the child's timeout bounds it."""
    while not path.exists():
        if not child.running():
            return False
        time.sleep(0.01)
    return True


def test_names_squatted_by_another_user_lose_no_record(fresh_python, shared_dir, cleaned):
    # Empty files of nobody at the names the next 2,000 pids would have had
    # in the earlier naming, in /dev/shm and in a log directory anyone may write.
    logs = shared_dir / ".vantor" / "logs"
    logs.mkdir(parents=True)
    logs.chmod(0o1777)
    cleaned.append(shared_dir)
    last = int(Path("/proc/sys/kernel/ns_last_pid").read_text())
    pid_max = int(Path("/proc/sys/kernel/pid_max").read_text())
    pids = [str(p if p < pid_max else 300 + p - pid_max) for p in range(last + 1, last + 2001)]
    for directory, prefix in journal_places(shared_dir):
        as_nobody(
            "sh",
            "-c",
            'd=$1; shift; for p; do : > "$d$p.journal"; done',
            "sh",
            f"{directory}/{prefix}",
            *pids,
        )
    pid = log_and_die(fresh_python, shared_dir, "record ", 500)
    assert str(pid) in pids, "the program's pid was not among the squatted ones (pids ran fast here)"
    fresh_python.run(NEXT, cwd=shared_dir, stdout="stdout.txt")
    records_of_one_process(entries(shared_dir), "record ", 500, pid)


# Logs 300 records "<argv[1]><n>" as pid 1 of a pid namespace of its own,
# says so with the file "<argv[1]>ready" (holding its pid there), and waits
# to be killed.
NAMESPACED = under(
    ["unshare", "--pid", "--fork", "--mount-proc"],
    """
    import os, sys, time
    import foundation as f
    f.initialize_logging()
    for n in range(300):
        f.info(f"{sys.argv[1]}{n}")
    with open(sys.argv[1] + "ready", "w") as file:
        file.write(str(os.getpid()))
    time.sleep(120)
    """,
)


def test_two_programs_of_pid_1_in_two_pid_namespaces_keep_every_record(fresh_python, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to make pid namespaces")
    probe = subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True, timeout=30
    )
    if probe.returncode != 0:
        pytest.skip(f"unshare cannot make a pid namespace here: {probe.stderr.decode().strip()}")
    programs = {
        prefix: fresh_python.start(NAMESPACED, prefix, cwd=tmp_path, stdout="stdout.txt", check=False)
        for prefix in ("first-", "second-")
    }
    for prefix, program in programs.items():
        assert wait_for_file(program, tmp_path / f"{prefix}ready"), program.finish().stderr[-3000:]
    assert [(tmp_path / f"{prefix}ready").read_text() for prefix in programs] == ["1", "1"]
    for program in programs.values():
        # The namespace's pid 1 is the child of unshare, which the test's namespace sees.
        [inner] = Path(f"/proc/{program.pid}/task/{program.pid}/children").read_text().split()
        os.kill(int(inner), 9)
        program.finish()
    fresh_python.run(NEXT, cwd=tmp_path, stdout="stdout.txt")
    found = messages(tmp_path)
    for prefix in programs:
        assert [m for m in found if m.startswith(prefix)] == [f"{prefix}{n}" for n in range(300)], prefix
    assert journals(tmp_path) == []


# In a /dev/shm of its own (a scan of any other process of the suite would
# remove the journal first): a process of this user dies in a directory that
# is then removed, and the next one, elsewhere, scans. Prints what it saw.
GONE = """
import glob, json, shutil, subprocess, sys
os.makedirs("gone")
os.makedirs("next")
dying = [sys.executable, "-c", LOG_AND_DIE, "record ", "300"]
died = subprocess.run(dying, cwd="gone", stdout=subprocess.DEVNULL, timeout=60)
[journal] = glob.glob("/dev/shm/oxlet.*.journal")
shutil.rmtree("gone")
scan = "import time, foundation as f; f.initialize_logging(); time.sleep(1.5); f.shutdown_logging()"
scanned = subprocess.run([sys.executable, "-c", scan], cwd="next", capture_output=True, text=True, timeout=60)
print(json.dumps([died.returncode, journal, os.path.exists(journal), scanned.returncode, scanned.stderr]))
"""


def test_a_journal_whose_log_directory_is_gone_is_removed_by_the_next_scan(fresh_python):
    private_shm = SMALL_SHM.replace("size=1m", "size=64m")
    ran = fresh_python.run(GONE, preload=private_shm + f"LOG_AND_DIE = {LOG_AND_DIE!r}", check=False)
    if ran.returncode == 77:
        pytest.skip("no mount namespace of its own here, for a /dev/shm of its own")
    assert ran.returncode == 0, ran.stderr[-3000:]
    died, journal, left, scanned, stderr = json.loads(ran.stdout.splitlines()[-1])
    assert (died, scanned) == (-9, 0), stderr[-3000:]
    assert not left, "the journal outlived its log directory"
    lines = [line for line in stderr.splitlines() if journal in line]
    assert len(lines) == 1, stderr[-3000:]
    # Its records and the first line, unless the writer had written that out.
    assert re.search(r"\b30[01]\b", lines[0]), lines


@pytest.mark.parametrize("link", [".vantor", ".vantor/logs"])
def test_a_log_directory_linked_by_another_user_is_refused(fresh_python, shared_dir, link):
    shared_dir.chmod(0o1777)  # a shared working directory, sticky as /tmp is
    target = Path(tempfile.mkdtemp(prefix="oxlet-root-only-"))
    try:
        if link == ".vantor/logs":
            as_nobody("mkdir", ".vantor", cwd=shared_dir)
        as_nobody("ln", "-s", str(target), link, cwd=shared_dir)
        ran = fresh_python.run(
            """
            import foundation as f
            try:
                f.initialize_logging()
            except Exception as e:
                print("refused:", type(e).__name__, e)
            else:
                f.info("written")
                f.shutdown_logging()
                print("accepted")
            """,
            cwd=shared_dir,
        )
        assert ran.stdout.startswith("refused: "), ran.stdout + ran.stderr[-2000:]
        assert os.listdir(target) == [], "wrote into the linked directory"
    finally:
        shutil.rmtree(target)


# Logs "before" (its journal is made then, naming the log directory as it
# is), says "ready", waits for "go", writes a warning (written out at once,
# so it meets the directory made again), logs 200 records "after <n>" and
# dies of SIGKILL with them in its journal.
OWNER_WHILE_REMADE = """
import os, signal, time
import foundation as f
f.initialize_logging()
f.info("before")
open("ready", "w").close()
while not os.path.exists("go"):
    time.sleep(0.01)
f.warn("noticed")
for n in range(200):
    f.info(f"after {n}")
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_log_directory_cleared_and_made_again_by_another_process_keeps_a_live_owners_records(
    fresh_python, tmp_path
):
    # The logs are cleared while a program runs, and another program logs
    # (making the directory again) before the first one dies.
    owner = fresh_python.start(OWNER_WHILE_REMADE, cwd=tmp_path, check=False)
    try:
        assert wait_until(lambda: (tmp_path / "ready").exists(), 30), "the owner never logged"
        shutil.rmtree(tmp_path / ".vantor" / "logs")
        fresh_python.run(NEXT, cwd=tmp_path)
        (tmp_path / "go").touch()
        assert owner.finish().returncode == -9
        ran = fresh_python.run(NEXT, cwd=tmp_path)
        found = messages(tmp_path)
        missing = [f"after {n}" for n in range(200) if f"after {n}" not in found]
        assert missing == [], f"{len(missing)} records lost; stderr: {ran.stderr[-2000:]}"
        assert journals(tmp_path) == []
    finally:
        remove_journals_of(tmp_path)


def test_a_dead_journal_of_a_log_directory_cleared_and_made_again_does_not_stay(fresh_python, tmp_path):
    log_and_die(fresh_python, tmp_path, "record ", 100)
    [journal] = journals(tmp_path)
    # Held open meanwhile (a `tail -f` in it, say), the removed directory
    # keeps its inode: the one made again has another.
    held = os.open(tmp_path / ".vantor" / "logs", os.O_RDONLY)
    try:
        shutil.rmtree(tmp_path / ".vantor" / "logs")
        fresh_python.run(NEXT, cwd=tmp_path)
        ran = fresh_python.run(NEXT, cwd=tmp_path)
        assert not journal.exists(), "left in /dev/shm for good: " + ran.stderr[-2000:]
    finally:
        os.close(held)
        journal.unlink(missing_ok=True)


def test_a_log_directory_linked_by_the_programs_own_user_has_its_journals_recovered(fresh_python, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / ".vantor").mkdir()
    (tmp_path / ".vantor" / "logs").symlink_to(tmp_path / "elsewhere")
    try:
        pid = log_and_die(fresh_python, tmp_path, "record ", 300)
        ran = fresh_python.run(NEXT, cwd=tmp_path)
        assert records_of_one_process(entries(tmp_path), "record ", 300, pid) > 0, ran.stderr[-2000:]
        assert journals(tmp_path) == []
    finally:
        remove_journals_of(tmp_path)
