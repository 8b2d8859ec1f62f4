"""Fixtures every Python test shares: a fresh interpreter (the logging state,
the speed-mode flag and the calibration lock are process-wide, so whatever
must start from nothing, fork, crash or give up root runs in a child), a
fresh working directory, directories another user can write to, and a
file system that cuts the power (powercut.py).
Constants and log parsing live in support.py."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, NoReturn

import pytest
from powercut import PowerCut, Unavailable
from support import CALIBRATION_FILE, NOBODY, TIME_FACTOR


@dataclass(frozen=True)
class Ran:
    """How a child interpreter ended, and what it wrote."""

    returncode: int
    stdout: str
    stderr: str
    cwd: Path


class Child:
    """A child interpreter that is still running: `finish` waits for it."""

    def __init__(
        self,
        popen: subprocess.Popen[str],
        stdout_file: IO[str] | None,
        cwd: Path,
        timeout: float,
        check: bool,
    ) -> None:
        self._popen = popen
        self._stdout_file = stdout_file
        self._cwd = cwd
        self._deadline = time.monotonic() + timeout
        self._timeout = timeout
        self._check = check

    @property
    def pid(self) -> int:
        """The child's pid, which is also its process group's (a session of its own)."""
        return self._popen.pid

    def running(self) -> bool:
        """Whether the child still runs; one that outlives its timeout fails the test."""
        if self._popen.poll() is None:
            if time.monotonic() > self._deadline:
                self._kill_and_fail()
            return True
        return False

    def finish(self) -> Ran:
        """Waits for the end (at most until the timeout) and collects the output;
        with `check`, a non-zero exit fails the test with the child's stderr."""
        try:
            out, err = self._popen.communicate(timeout=max(0.0, self._deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self._kill_and_fail()
        ran = Ran(self._popen.returncode, self._collect_stdout(out), err or "", self._cwd)
        if self._check:
            assert ran.returncode == 0, f"child exited with {ran.returncode}:\n{ran.stderr[-4000:]}"
        return ran

    def _collect_stdout(self, captured: str | None) -> str:
        if self._stdout_file is None:
            return captured or ""
        self._stdout_file.close()
        if self._stdout_file.name == os.devnull:
            return ""
        return Path(self._stdout_file.name).read_text()

    def end(self) -> None:
        """Kills the child's group if it still runs, and closes what it left open
        (a test that failed before `finish`)."""
        if self._popen.poll() is None:
            try:
                os.killpg(self._popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._popen.wait()
        for stream in (self._popen.stdout, self._popen.stderr, self._stdout_file):
            if stream is not None:
                stream.close()

    def _kill_and_fail(self) -> NoReturn:
        # The whole group: children the snippet forked would otherwise hold
        # the pipes open and keep running after the test.
        try:
            os.killpg(self._popen.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        _, err = self._popen.communicate()
        if self._stdout_file is not None:
            self._stdout_file.close()
        pytest.fail(f"child still running after {self._timeout:g} s\n{(err or '')[-4000:]}")


class FreshPython:
    """Runs code or a script file in a new interpreter (this one's executable).

    `code` is dedented and run with -c; a Path is run as a script; `args` are
    its sys.argv[1:]. The working directory is `cwd` or else a new temporary
    directory. `preload` runs first; with `user`, root is given up after it,
    so it should import what that user may not be able to read (the
    interpreter and the build tree may be readable by root only). Standard
    output goes to the file `stdout` (relative to the working directory) when
    given, as a robot program's redirected console, and is read back into the
    result; else it is captured. The child runs in a process group of its own,
    which is killed if it outlives `timeout` seconds (times TIME_FACTOR), so a
    hang fails the test."""

    def __init__(self, factory: pytest.TempPathFactory) -> None:
        self._factory = factory
        self.started: list[Child] = []

    def run(
        self,
        code: str | Path,
        *args: str,
        cwd: Path | None = None,
        preload: str = "",
        user: int | None = None,
        stdout: str | Path | None = None,
        timeout: float = 60,
        check: bool = True,
    ) -> Ran:
        return self.start(
            code, *args, cwd=cwd, preload=preload, user=user, stdout=stdout, timeout=timeout, check=check
        ).finish()

    def start(
        self,
        code: str | Path,
        *args: str,
        cwd: Path | None = None,
        preload: str = "",
        user: int | None = None,
        stdout: str | Path | None = None,
        timeout: float = 60,
        check: bool = True,
    ) -> Child:
        cwd = cwd if cwd is not None else self._factory.mktemp("python")
        prefix = preload + "\n" if preload else ""
        if user is not None:
            prefix = f"import os\n{preload}\nos.setgroups([]); os.setgid({user}); os.setuid({user})\n"
        if isinstance(code, Path):
            if prefix:
                raise ValueError("preload and user are for code, not for a script")
            command = [sys.executable, str(code), *args]
        else:
            command = [sys.executable, "-c", prefix + textwrap.dedent(code), *args]
        stdout_file = open(cwd / stdout, "w") if stdout is not None else None  # closed by Child
        popen = subprocess.Popen(
            command,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=stdout_file if stdout_file is not None else subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        child = Child(popen, stdout_file, cwd, timeout * TIME_FACTOR, check)
        self.started.append(child)
        return child


@pytest.fixture(scope="session")
def fresh_python(tmp_path_factory: pytest.TempPathFactory) -> FreshPython:
    return FreshPython(tmp_path_factory)


@pytest.fixture(autouse=True)
def _no_child_outlives_its_test(fresh_python: FreshPython) -> Iterator[None]:
    # A test that fails before finishing a child it started would leave it
    # running (a neighbour logging until told to stop) for the rest of the
    # run, and its open files would be reported against a later test.
    yield
    while fresh_python.started:
        fresh_python.started.pop().end()


@pytest.fixture
def workdir(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Iterator[Path]:
    """A fresh working directory for the test, on tmpfs where there is one
    (every calibration store flushes to disk)."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    path = Path(tempfile.mkdtemp(dir=base)) if base else tmp_path
    monkeypatch.chdir(path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def calibration_file(workdir: Path) -> Path:
    """The calibration file of a fresh working directory (not created)."""
    return workdir / CALIBRATION_FILE


def _world_writable_dir(prefix: str) -> Path:
    path = Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))  # pytest's own are 0700
    path.chmod(0o777)
    return path


def _remove_as_owner(path: Path) -> None:
    for root, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    path.chmod(0o755)
    shutil.rmtree(path)


@pytest.fixture
def shared_dir() -> Iterator[Path]:
    """A directory the unprivileged user NOBODY can reach and write; skips
    unless the tests run as root (needed to switch to that user)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    path = _world_writable_dir("oxlet-shared-")
    yield path
    _remove_as_owner(path)


@pytest.fixture
def shared_dir_and_user() -> Iterator[tuple[Path, int | None]]:
    """A directory another user can write to, and that user: NOBODY as root,
    None otherwise (the tests are then that other user already)."""
    path = _world_writable_dir("oxlet-shared-")
    yield path, (NOBODY if os.geteuid() == 0 else None)
    _remove_as_owner(path)


@pytest.fixture
def power_cut(fresh_python: FreshPython) -> Iterator[PowerCut]:
    """A mounted power-cut file system (powercut.py); skips, saying why, where
    FUSE cannot be mounted. Its scratch directory is in memory; the mount is
    not, so that a child may put a /dev/shm of its own over the real one."""
    scratch = Path(
        tempfile.mkdtemp(prefix="oxlet-powercut-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    )
    mount = Path(tempfile.mkdtemp(prefix="oxlet-powercut-mount-", dir="/tmp"))
    try:
        harness = PowerCut(scratch, mount, fresh_python)
    except Unavailable as why:
        shutil.rmtree(scratch, ignore_errors=True)
        mount.rmdir()
        pytest.skip(str(why))
    yield harness
    harness.close()
    shutil.rmtree(scratch, ignore_errors=True)
    mount.rmdir()
