"""The log file across fork, file-system faults, several writing processes, a
change of working directory and a link planted by another user. Every
scenario runs in a child interpreter with a timeout, so a hang fails."""

import os
import re

import pytest
from support import FILLER, RECOVERED, ROTATE_AT, journals, log_files, messages, parse, prefill

# What a snippet run with `user=` imports while still root.
AS_ROOT = "import threading, foundation"


ENDINGS = {
    "sys.exit": "sys.exit(0)",
    "end of the script": "pass",
    "shutdown_logging then os._exit": "f.shutdown_logging(); os._exit(0)",
    "os._exit": "os._exit(0)",
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_forked_child_keeps_logging_and_ends_however_it_ends(fresh_python, ending):
    ran = fresh_python.run(
        f"""
        import os, sys, time
        import foundation as f

        f.initialize_logging()
        for n in range(50):
            f.info(f"parent pending {{n}}")  # held back in the parent's buffer at the fork
        time.sleep(0.5)
        pid = os.fork()
        if pid == 0:
            f.info("child record")
            start = time.monotonic()
            while "child record" not in open(".vantor/logs/oxlet.log").read():
                if time.monotonic() - start > 4.5:
                    os._exit(3)  # the child's records are not flushed within the period
                time.sleep(0.05)
            f.info("child at its end")
            {ENDINGS[ending]}
        else:
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            f.info("parent after the child")
            f.shutdown_logging()
            f.initialize_logging()  # the next start recovers what the child left
            f.shutdown_logging()
    """,
        stdout="stdout.txt",
        timeout=30,
    )
    found = messages(ran.cwd)
    assert found[0].startswith("Logging to directory: ")
    found = [m for m in found if not m.startswith("Logging to directory: ") and not RECOVERED.fullmatch(m)]
    before = [f"parent pending {n}" for n in range(50)] + ["child record"]
    if ending == "os._exit":
        # Left in the child's journal: recovered by the parent's own periodic
        # check or by the next start, whichever comes first.
        assert found in (
            before + ["child at its end", "parent after the child"],
            before + ["parent after the child", "child at its end"],
        )
    else:
        assert found == before + ["child at its end", "parent after the child"]
    assert journals(ran.cwd) == []


def test_multiprocessing_children_write_their_records_at_exit(fresh_python):
    ran = fresh_python.run(
        """
        import multiprocessing
        import foundation as f

        def work(n):
            f.info(f"child {n}")  # below warn: written out when the child ends

        f.initialize_logging()
        f.info("parent pending")
        children = [multiprocessing.get_context("fork").Process(target=work, args=(n,))
                    for n in range(4)]
        for child in children:
            child.start()
        for child in children:
            child.join(20)
            assert child.exitcode == 0, child.exitcode
        f.shutdown_logging()
    """,
        stdout="stdout.txt",
        timeout=40,
    )
    found = messages(ran.cwd)
    assert found[1] == "parent pending" and found.count("parent pending") == 1
    assert sorted(found[2:]) == [f"child {n}" for n in range(4)]


# The fault of the rotation: oxlet.log deleted and the directory read-only.
# Records are dropped (never written through a closed file, never a crash),
# reported once, and logging resumes by itself once the file can be made.
def test_unopenable_log_file_drops_records_and_resumes(fresh_python, shared_dir_and_user):
    cwd, user = shared_dir_and_user
    prefill(cwd, ROTATE_AT - 1200, owner=user)
    stderr = fresh_python.run(
        """
import os, time
import foundation as f
f.initialize_logging()
os.remove(".vantor/logs/oxlet.log")
os.chmod(".vantor/logs", 0o555)
f.info("x" * 2000)
f.info("short")
for n in range(300):
    f.warn(f"dropped {n}")
os.chmod(".vantor/logs", 0o755)
time.sleep(1.2)
f.warn("resumed")
f.shutdown_logging()
""",
        cwd=cwd,
        preload=AS_ROOT,
        user=user,
        stdout="stdout.txt",
        timeout=30,
    ).stderr
    assert messages(cwd) == ["resumed"]
    assert stderr.count("cannot open") == 1 and stderr.count("opened again") == 1, stderr


# A rename that fails keeps the history and every record in the current file,
# past the cap while the fault lasts; the next rotation after it succeeds.
def test_failed_rename_keeps_every_record_and_rotates_later(fresh_python, shared_dir_and_user):
    cwd, user = shared_dir_and_user
    prefill(cwd, ROTATE_AT - 1200, owner=user)
    stderr = fresh_python.run(
        """
import os, time
import foundation as f
f.initialize_logging()
os.chmod(".vantor/logs", 0o555)
f.info("x" * 2000)
for n in range(300):
    f.warn(f"kept {n}")
os.chmod(".vantor/logs", 0o755)
time.sleep(1.2)
f.warn("after the fault")
f.shutdown_logging()
""",
        cwd=cwd,
        preload=AS_ROOT,
        user=user,
        stdout="stdout.txt",
        timeout=30,
    ).stderr
    files = log_files(cwd)
    assert list(files) == ["oxlet.1.log", "oxlet.log"]
    assert files["oxlet.1.log"].startswith(FILLER.format(0))
    assert len(files["oxlet.1.log"]) > ROTATE_AT
    assert messages(cwd) == [
        messages(cwd)[0],
        "x" * 2000,
        *[f"kept {n}" for n in range(300)],
        "after the fault",
    ]
    assert stderr.count("cannot rotate") == 1 and stderr.count("rotated again") == 1, stderr


# A file-size limit (as a full disk) loses only what could not be written:
# the process goes on, lines stay whole, the fault is reported once, and
# records are written again once there is room.
def test_file_size_limit_loses_only_what_did_not_fit(fresh_python):
    ran = fresh_python.run(
        """
        import resource, signal, time
        import foundation as f
        f.initialize_logging()
        f.warn("before the limit")
        size = os.path.getsize(".vantor/logs/oxlet.log")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 300, resource.RLIM_INFINITY))
        for n in range(20):
            f.warn(f"limited {n}")
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        f.warn("room again")
        f.shutdown_logging()
    """.replace("import resource", "import os, resource"),
        stdout="stdout.txt",
    )
    stderr = ran.stderr
    lines = log_files(ran.cwd)["oxlet.log"].splitlines(keepends=True)
    # The record cut short stays cut, but the next one starts a line of its own.
    assert [len(re.findall(r"\d\d:\d\d:\d\d \| ", line)) for line in lines] == [1] * len(lines)
    found = [record[4] for record in parse(lines[0] + lines[1] + lines[2] + lines[-1])]
    assert found[1:] == ["before the limit", "limited 0", "room again"]
    assert not any("limited 19" in line for line in lines)
    assert stderr.count("cannot write") == 1 and stderr.count("written again") == 1, stderr


WRITER = """
import sys
import foundation as f
f.initialize_logging()
k = sys.argv[1]
for n in range(2000):
    f.info(f"writer {k} record {n} " + "y" * (n % 60))
f.shutdown_logging()
"""


# Three processes append to one log across a rotation: every record is found
# once and whole, and the cap holds.
def test_three_processes_share_one_log_across_a_rotation(fresh_python, tmp_path):
    prefill(tmp_path, ROTATE_AT - 200 * 1024)
    writers = [
        fresh_python.start(WRITER, str(k), cwd=tmp_path, stdout=os.devnull, timeout=120) for k in range(3)
    ]
    for writer in writers:
        writer.finish()
    files = log_files(tmp_path)
    assert list(files) == ["oxlet.1.log", "oxlet.log"]
    assert all(len(text.encode()) <= ROTATE_AT for text in files.values())
    found = messages(tmp_path)
    assert found.count(f"Logging to directory: {tmp_path}/.vantor/logs") == 3
    records = [m for m in found if m.startswith("writer ")]
    expected = [f"writer {k} record {n} " + "y" * (n % 60) for k in range(3) for n in range(2000)]
    assert sorted(records) == sorted(expected)


def test_log_directory_is_fixed_at_initialization(fresh_python, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    prefill(tmp_path, ROTATE_AT - 1000)
    fresh_python.run(
        """
import os
import foundation as f
f.initialize_logging()
os.chdir("elsewhere")
for n in range(20):
    f.info(f"after chdir {n}")
f.shutdown_logging()
""",
        cwd=tmp_path,
        stdout="stdout.txt",
    )
    assert list(log_files(tmp_path)) == ["oxlet.1.log", "oxlet.log"]
    assert not (tmp_path / "elsewhere" / ".vantor").exists()
    assert messages(tmp_path)[-1] == "after chdir 19"


# Another user plants oxlet.log as a link to a file they may not write; a
# program run by root there must not append to that file.
def test_log_file_is_not_opened_through_another_users_link(fresh_python, shared_dir_and_user):
    cwd, user = shared_dir_and_user
    if user is None:
        pytest.skip("needs root, to plant the link as another user")
    victim = cwd / "victim.txt"
    victim.write_text("root's own file\n")
    fresh_python.run(
        f"""
        import os
        os.makedirs(".vantor/logs")
        os.symlink({str(victim)!r}, ".vantor/logs/oxlet.log")
    """,
        cwd=cwd,
        preload=AS_ROOT,
        user=user,
        stdout="stdout.txt",
    )
    fresh_python.run(
        """
        import foundation as f
        try:
            f.initialize_logging()
            raise AssertionError("logging started through the planted link")
        except RuntimeError as e:
            assert "symbolic link owned by another user" in str(e), e
    """,
        cwd=cwd,
        stdout="stdout.txt",
    )
    assert victim.read_text() == "root's own file\n"
