"""A store replaces the calibration file atomically and reports every failure.

Root ignores permission bits, so the read-only cases run in a subprocess that
has given up root; disk-full cases use a real limit (a tiny tmpfs, a file
size limit), never a mocked write.
"""

import json
import os
import subprocess

import pytest
import yaml
from support import CALIBRATION_FILE, NOBODY

import trimvault
from trimvault import IR_SENSOR

LOCK = ".vantor.calibration.yml.lock"  # created by the first store, never removed
TEMPORARY = ".vantor.calibration.yml.tmp"
SOMEONE = 4321  # a second unprivileged user
OLD = "root:\n  ir-calibration:\n    default:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"

# Runs `body` in a fresh interpreter in `cwd`; each call of the vault is
# reported as ["ok", result] or ["error", exception type, message].
PRELUDE = """
import json, os, resource, signal, sys
def report(call):
    try:
        out = ["ok", call()]
    except Exception as e:
        out = ["error", type(e).__name__, str(e)]
    print(json.dumps(out))
"""


def run(fresh_python, body, cwd, drop_root=False, limit_file_size=None, uid=NOBODY):
    # Imported before root is given up: the build tree may sit in a directory
    # that only root can enter.
    setup = PRELUDE + "import trimvault\n"
    if limit_file_size is not None:
        # Without ignoring SIGXFSZ the process would be killed instead of
        # seeing write() fail with EFBIG.
        setup += (
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit_file_size}, {limit_file_size}))\n"
        )
    done = fresh_python.run(
        "T = trimvault.IR_SENSOR\n" + body, cwd=cwd, preload=setup, user=uid if drop_root else None
    )
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("drop_root", [True, False], ids=["user who gave up root", "root"])
def test_read_only_file_is_never_replaced_even_in_a_writable_directory(fresh_python, shared_dir, drop_root):
    # Root passes every access() check; the missing write bits still hold.
    calib = shared_dir / CALIBRATION_FILE
    calib.write_text(OLD)
    os.chown(calib, NOBODY, NOBODY)
    calib.chmod(0o444)
    results = run(
        fresh_python,
        "report(lambda: trimvault.store_readings(T, 0.75, 0.125))\n"
        "report(lambda: trimvault.get_readings(T))\n",
        shared_dir,
        drop_root=drop_root,
    )
    assert results[0] == [
        "error",
        "RuntimeError",
        "cannot write calibration file './vantor.calibration.yml': access: Permission denied",
    ]
    assert results[1] == ["ok", [0.5, 0.25]]
    assert calib.read_text() == OLD and calib.stat().st_mode & 0o7777 == 0o444
    assert sorted(os.listdir(shared_dir)) == [LOCK, CALIBRATION_FILE]


@pytest.mark.parametrize("existing", [True, False])
def test_read_only_directory_fails_loudly_and_creates_nothing(fresh_python, shared_dir, existing):
    calib = shared_dir / CALIBRATION_FILE
    if existing:
        calib.write_text(OLD)
        calib.chmod(0o666)
    shared_dir.chmod(0o555)
    results = run(
        fresh_python, "report(lambda: trimvault.store_readings(T, 0.75, 0.125))\n", shared_dir, drop_root=True
    )
    assert results[0][:2] == ["error", "RuntimeError"]
    assert CALIBRATION_FILE in results[0][2] and "Permission denied" in results[0][2]
    assert os.listdir(shared_dir) == ([CALIBRATION_FILE] if existing else [])  # not even the lock file
    if existing:
        assert calib.read_text() == OLD


def test_unreadable_file_and_unsearchable_directory_raise_runtime_error(fresh_python, shared_dir):
    calib = shared_dir / CALIBRATION_FILE
    calib.write_text(OLD)
    calib.chmod(0o000)
    results = run(
        fresh_python,
        "report(lambda: trimvault.get_readings(T))\n"
        "report(lambda: trimvault.store_readings(T, 0.75, 0.125))\n",
        shared_dir,
        drop_root=True,
    )
    assert (
        results
        == [
            [
                "error",
                "RuntimeError",
                "cannot read calibration file './vantor.calibration.yml': Permission denied",
            ]
        ]
        * 2
    )
    calib.chmod(0o644)
    shared_dir.chmod(0o600)  # the existence test itself is refused
    results = run(fresh_python, "report(lambda: trimvault.has_readings(T))\n", shared_dir, drop_root=True)
    assert results[0][:2] == ["error", "RuntimeError"] and "Permission denied" in results[0][2]
    shared_dir.chmod(0o777)
    assert calib.read_text() == OLD


def test_file_size_limit_makes_the_store_fail_and_keeps_the_old_file(fresh_python, tmp_path):
    calib = tmp_path / CALIBRATION_FILE
    calib.write_text(OLD)
    results = run(
        fresh_python,
        "report(lambda: trimvault.store_readings(T, 0.75, 0.125, 'x' * 8000))\n"
        "report(lambda: trimvault.get_set_names(T))\n",
        tmp_path,
        limit_file_size=4096,
    )
    assert results[0][:2] == ["error", "RuntimeError"]
    assert CALIBRATION_FILE in results[0][2] and "File too large" in results[0][2]
    assert results[1] == ["ok", ["default"]]
    assert calib.read_text() == OLD
    assert sorted(os.listdir(tmp_path)) == [LOCK, CALIBRATION_FILE]


@pytest.fixture
def tiny_fs(tmp_path):
    """A 16 KiB tmpfs, where a large enough store runs out of space."""
    mount_point = tmp_path / "tiny"
    mount_point.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(mount_point)], capture_output=True
    )
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_disk_full_makes_the_store_fail_and_keeps_the_old_file(tiny_fs, monkeypatch):
    monkeypatch.chdir(tiny_fs)
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "s" * 6000)
    old = (tiny_fs / CALIBRATION_FILE).read_bytes()
    with pytest.raises(RuntimeError, match=r"vantor\.calibration\.yml.*No space left on device"):
        trimvault.store_readings(IR_SENSOR, 0.75, 0.125, "t" * 9000)
    assert (tiny_fs / CALIBRATION_FILE).read_bytes() == old
    assert sorted(os.listdir(tiny_fs)) == [LOCK, CALIBRATION_FILE]
    assert trimvault.get_readings(IR_SENSOR, "s" * 6000) == [0.5, 0.25]


def test_store_keeps_permission_bits_and_symbolic_link(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "store" / "calibration.yml"
    target.parent.mkdir()
    target.write_text(OLD)
    target.chmod(0o600)
    (tmp_path / CALIBRATION_FILE).symlink_to("store/calibration.yml")
    trimvault.store_readings(IR_SENSOR, 0.75, 0.125)
    assert (tmp_path / CALIBRATION_FILE).is_symlink()
    assert target.stat().st_mode & 0o7777 == 0o600
    assert "0.75" in target.read_text()
    # The lock file is the target's, beside it.
    assert sorted(os.listdir(tmp_path)) == ["store", CALIBRATION_FILE]
    assert sorted(os.listdir(target.parent)) == [".calibration.yml.lock", target.name]


def test_readers_never_see_a_partial_file(fresh_python, tmp_path):
    # A writer process keeps replacing a sizeable file; every read must be a
    # whole document (in-place rewriting shows empty or cut files here).
    sets = {f"set{i}": {"white_tresh": 0.5, "black_tresh": 0.25} for i in range(300)}
    calib = tmp_path / CALIBRATION_FILE
    calib.write_text(yaml.safe_dump({"root": {"ir-calibration": sets}}, sort_keys=False))
    writer = fresh_python.start(
        """
        import trimvault
        for i in range(60):
            trimvault.store_readings(trimvault.IR_SENSOR, i, i, 'set299')
    """,
        cwd=tmp_path,
    )
    reads = 0
    while writer.running() or reads == 0:
        document = yaml.load(calib.read_bytes(), Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
        assert len(document["root"]["ir-calibration"]) == 300
        reads += 1
    writer.finish()
    assert reads > 10
    assert sorted(os.listdir(tmp_path)) == [LOCK, CALIBRATION_FILE]


@pytest.mark.parametrize("plant", ["file", "link"])
def test_temporary_names_planted_by_another_user_neither_stop_nor_redirect_stores(
    fresh_python, shared_dir, plant
):
    # A shared sticky directory, as /tmp: the storing user cannot remove
    # what another user put at the temporary name.
    shared_dir.chmod(0o1777)
    victim = shared_dir / "victim.txt"
    victim.write_text("mine")
    os.chown(victim, SOMEONE, SOMEONE)
    planted = shared_dir / TEMPORARY
    if plant == "file":
        planted.write_text("planted")
        planted.chmod(0o666)
    else:
        planted.symlink_to(victim)
    os.lchown(planted, NOBODY, NOBODY)
    results = run(
        fresh_python,
        "for i in range(3):\n"
        "    report(lambda: trimvault.store_readings(T, 0.75, i, 'set%d' % i))\n"
        "report(lambda: trimvault.get_set_names(T))\n",
        shared_dir,
        drop_root=True,
        uid=SOMEONE,
    )
    assert results == [["ok", None]] * 3 + [["ok", ["set0", "set1", "set2"]]]
    assert victim.read_text() == "mine"
    assert planted.is_symlink() == (plant == "link")
    assert sorted(os.listdir(shared_dir)) == sorted([CALIBRATION_FILE, LOCK, TEMPORARY, "victim.txt"])
    assert os.stat(shared_dir / CALIBRATION_FILE).st_uid == SOMEONE


@pytest.mark.parametrize(
    "owner, storer, owner_after",
    [
        (0, NOBODY, NOBODY),  # a user cannot give a new file root's owner: it becomes theirs
        (NOBODY, 0, NOBODY),  # root can, and does
        (SOMEONE, NOBODY, NOBODY),
    ],
    ids=["root's file stored by a user", "a user's file stored by root", "another user's file"],
)
def test_store_into_a_world_writable_file_keeps_its_mode_and_the_owner_where_it_can(
    fresh_python, shared_dir, owner, storer, owner_after
):
    calib = shared_dir / CALIBRATION_FILE
    calib.write_text(OLD)
    os.chown(calib, owner, owner)
    calib.chmod(0o666)
    results = run(
        fresh_python,
        "report(lambda: trimvault.store_readings(T, 0.75, 0.125))\n",
        shared_dir,
        drop_root=storer != 0,
        uid=storer,
    )
    assert results == [["ok", None]]
    status = calib.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (owner_after, owner_after, 0o666)
    assert "0.75" in calib.read_text()
