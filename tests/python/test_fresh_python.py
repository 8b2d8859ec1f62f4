"""The shared child-interpreter fixture: a hang fails instead of blocking,
and nothing it started outlives it."""

import os
import time

import pytest


def test_a_hang_fails_and_kills_what_the_child_forked(fresh_python, tmp_path):
    # The forked child keeps the output pipes open after its parent is gone.
    start = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="still running after 1 s"):
        fresh_python.run(
            """
            import os, time
            if os.fork() == 0:
                open("forked.pid", "w").write(str(os.getpid()))
                time.sleep(300)
            time.sleep(300)
        """,
            cwd=tmp_path,
            timeout=1,
        )
    assert time.monotonic() - start < 30
    forked = int((tmp_path / "forked.pid").read_text())
    for _ in range(100):
        try:
            os.kill(forked, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        raise AssertionError("the forked child outlived the timeout")


def test_exit_status_output_and_arguments(fresh_python):
    ran = fresh_python.run(
        """
        import sys
        print(sys.argv[1:])
        sys.exit("failed on purpose")
    """,
        "a",
        "b c",
        check=False,
    )
    assert (ran.returncode, ran.stdout, ran.stderr) == (1, "['a', 'b c']\n", "failed on purpose\n")
    with pytest.raises(AssertionError, match="failed on purpose"):
        fresh_python.run("raise SystemExit('failed on purpose')")
