"""The set-up's Debian packages (scripts/debian-packages.sh) wait their turn:
while another process holds dpkg's frontend lock, taken the way dpkg and apt
take it (an fcntl write lock on the whole file), an install waits, says what
it waits for, and succeeds once the lock is let go. The install is of a
package already installed at its newest version, handed to apt-get anyway
(--through-apt): it takes the lock like any install and changes nothing."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "debian-packages.sh"
LOCK = "/var/lib/dpkg/lock-frontend"
HOLD = 4.0  # seconds the other process keeps the lock
# The package tools run as the system runs them, without a sanitizer run's
# preloaded runtimes.
SYSTEM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("apt-get") is None, reason="installs Debian packages: root on Debian"
)

# Waits at most two minutes for an install that holds the lock already
# (the alarm ends it, and the test with it).
HOLDER = f"""
import fcntl, os, signal, time
signal.alarm(120)
fd = os.open({LOCK!r}, os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
signal.alarm(0)
print("held", flush=True)
time.sleep({HOLD})
"""


def installed_at_newest() -> str:
    """A package installed by hand whose installed version is its candidate,
    so that apt-get install leaves it, and its mark, as they are."""
    manual = subprocess.run(
        ["apt-mark", "showmanual"], capture_output=True, text=True, check=True, env=SYSTEM_ENV
    ).stdout
    for package in manual.split():
        policy = subprocess.run(
            ["apt-cache", "policy", package], capture_output=True, text=True, env=SYSTEM_ENV
        ).stdout
        fields = dict(line.strip().split(": ", 1) for line in policy.splitlines()[1:3] if ": " in line)
        installed = fields.get("Installed")
        if installed not in (None, "(none)") and installed == fields.get("Candidate"):
            return package
    pytest.skip("no package installed by hand at its newest version")


def test_an_install_waits_for_the_package_lock_and_then_succeeds():
    package = installed_at_newest()
    # The script and apt run in a session of their own, which a timeout ends whole.
    with subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True) as holder:
        try:
            assert holder.stdout.readline() == "held\n"
            released_at = time.monotonic() + HOLD
            with subprocess.Popen(
                [str(SCRIPT), "--through-apt", package],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                env=SYSTEM_ENV,
                start_new_session=True,
            ) as install:
                try:
                    _, stderr = install.communicate(timeout=300)
                finally:
                    if install.poll() is None:
                        os.killpg(install.pid, signal.SIGKILL)
            finished_at = time.monotonic()
        finally:
            holder.kill()
    assert install.returncode == 0, stderr
    assert f"for the package lock {LOCK}, held by python" in stderr, stderr
    assert finished_at >= released_at - 0.5, "finished while the lock was still held"
