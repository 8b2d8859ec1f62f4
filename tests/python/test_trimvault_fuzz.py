"""Whatever the calibration file holds, every call answers or raises
RuntimeError, and a store that fails leaves the file as it was."""

import os
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import CALIBRATION_FILE

import trimvault
from trimvault import IR_SENSOR, CalibrationType

pytestmark = pytest.mark.emulated

FUZZ = settings(
    max_examples=1200,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

# Pieces of YAML syntax, so that generated files reach past the parser into
# the lookups, the migration and the emitter.
TOKENS = [
    "root",
    "ir-calibration",
    "unknown-calibration",
    "default",
    "fuzz",
    "white_tresh",
    "black_tresh",
    ":",
    ": ",
    " ",
    "\n",
    "  ",
    "    ",
    "- ",
    "[",
    "]",
    "{",
    "}",
    ", ",
    "? ",
    "&a ",
    "*a",
    "&b ",
    "*b",
    "!!str ",
    "!!map ",
    "!x ",
    "---\n",
    "...\n",
    "~",
    "null",
    "0.5",
    "-.inf",
    ".nan",
    "1e3",
    "abc",
    "'q'",
    '"d\\n"',
    "# c\n",
    "|\n",
    ">\n",
    "\t",
    "%YAML 1.2\n",
    "\xff",
    "\ud7ff",
    "é",
]
PREFIXES = ["", "root:\n", "root:\n  ir-calibration:\n", "root:\n  ir-calibration:\n    fuzz:\n"]
yamlish = st.builds(
    lambda prefix, parts: (prefix + "".join(parts)).encode("utf-8", "surrogatepass"),
    st.sampled_from(PREFIXES),
    st.lists(st.sampled_from(TOKENS), max_size=40),
)
raw_bytes = st.binary(max_size=300)
TYPES = [IR_SENSOR, CalibrationType(5)]


def exercise(workdir, content):
    calib = workdir / CALIBRATION_FILE
    calib.write_bytes(content)
    for kind in TYPES:
        for call in (
            lambda kind=kind: trimvault.get_readings(kind, "fuzz"),
            lambda kind=kind: trimvault.has_readings(kind, "fuzz"),
        ):
            try:
                call()
            except RuntimeError:
                pass
        try:
            trimvault.get_set_names(kind)
        except (RuntimeError, UnicodeDecodeError):  # the latter for names only
            pass
    assert calib.read_bytes() == content, "a read changed the file"
    try:
        trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "fuzz")
    except RuntimeError:
        assert calib.read_bytes() == content, "a failed store changed the file"
    else:
        assert trimvault.get_readings(IR_SENSOR, "fuzz") == [0.5, 0.25]
    assert set(os.listdir(workdir)) <= {CALIBRATION_FILE, ".vantor.calibration.yml.lock"}, (
        "a temporary file was left"
    )


@FUZZ
@given(content=yamlish)
def test_yaml_like_files(workdir, content):
    exercise(workdir, content)


@settings(FUZZ, max_examples=1000)
@given(content=raw_bytes)
def test_random_bytes(workdir, content):
    exercise(workdir, content)


NASTY = {
    "deep flow": b"[" * 100_000,
    "deep mappings": b"{a: " * 10_000,
    "deep block sequence": b"- " * 10_000 + b"x\n",
    "deep indentation": b"".join(b" " * i + b"a:\n" for i in range(2000)),
    "self alias": b"root: &r\n  ir-calibration: *r\n",
    "alias cycle": b"&a [*a]",
    "billion laughs": b"a: &a [x, x, x, x, x, x, x, x, x]\n"
    + b"".join(
        b"%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n" % ((c, c) + (c - 1,) * 8)
        for c in range(ord("b"), ord("k"))
    )
    + b"root: {}\n",
    "huge scalar": b"root:\n  ir-calibration:\n    fuzz: {white_tresh: " + b"9" * 300_000 + b"}\n",
    "tags": b"--- !!map\nroot: !!map\n  ir-calibration: !custom\n    fuzz: !!seq []\n",
    "several documents": b"root: {}\n---\nroot: [\n---\n",
    "invalid utf-8": b"root:\n  ir-calibration:\n    \xc3\x28: {white_tresh: 1, black_tresh: 2}\n",
    "nul bytes": b"root:\x00\n\x00",
}


@pytest.mark.parametrize("content", NASTY.values(), ids=NASTY.keys())
def test_hostile_files_on_a_small_stack(workdir, content):
    # Python threads can have much less stack than the main thread.
    failures = []

    def target():
        try:
            exercise(workdir, content)
        except BaseException as e:  # carried to the test thread
            failures.append(e)

    old = threading.stack_size(512 * 1024)
    try:
        worker = threading.Thread(target=target)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    if failures:
        raise failures[0]


def test_deep_nesting_is_reported_as_such(workdir):
    (workdir / CALIBRATION_FILE).write_bytes(b"[" * 100_000)
    with pytest.raises(RuntimeError, match="nested too deeply"):
        trimvault.get_readings(IR_SENSOR)
