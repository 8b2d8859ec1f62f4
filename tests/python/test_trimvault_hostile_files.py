"""Calibration files a person or another tool could have written: a store
either writes exactly the expected text, which every YAML reader reads the
same, or refuses with the file left as it was."""

import os
import re

import pytest
from support import pyyaml_view, vault_view

import trimvault
from trimvault import IR_SENSOR

pytestmark = pytest.mark.emulated

STORED = "      white_tresh: 0.5\n      black_tresh: 0.25"
UNCLOSED = 'a: "abc\nroot:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n'


def refused(pattern):
    return re.compile(pattern)


# (case, file content, set name stored, expected file afterwards or the
# error a refusal raises). Every store writes white 0.5 and black 0.25.
HOSTILE = [
    (
        "a set started as a copy of another changes alone",
        b"root:\n  ir-calibration:\n    default: &d {white_tresh: 0.8, black_tresh: 0.2}\n    arena: *d\n",
        "arena",
        "root:\n  ir-calibration:\n    default:\n      white_tresh: 0.8\n      black_tresh: 0.2\n"
        "    arena:\n" + STORED,
    ),
    (
        "the other copies keep sharing their set",
        b"root:\n  ir-calibration:\n    default: &d {white_tresh: 0.8, black_tresh: 0.2}\n"
        b"    arena: *d\n    lab: *d\n",
        "arena",
        "root:\n  ir-calibration:\n    default: &1\n      white_tresh: 0.8\n      black_tresh: 0.2\n"
        "    arena:\n" + STORED + "\n    lab: *1",
    ),
    (
        "both thresholds written once",
        b"root:\n  ir-calibration:\n    default: {white_tresh: &w 0.8, black_tresh: *w}\n",
        "default",
        "root:\n  ir-calibration:\n    default:\n" + STORED,
    ),
    (
        "a section shared with another type changes alone",
        b"root:\n  ir-calibration: &s\n    default: {white_tresh: 0.8, black_tresh: 0.2}\n"
        b"  cam-calibration: *s\n",
        "default",
        "root:\n  ir-calibration:\n    default:\n" + STORED + "\n"
        "  cam-calibration:\n    default:\n      white_tresh: 0.8\n      black_tresh: 0.2",
    ),
    (
        "NEL and no-break space escapes stay escapes",
        b'note: "a\\Nb\\_c"\n"k\\N": 1\n',
        "default",
        'note: "a\\x85b\\xa0c"\n"k\\x85": 1\nroot:\n  ir-calibration:\n    default:\n' + STORED,
    ),
    (
        "line and paragraph separators stay escapes",
        'note: "x\\Ly\\Pz"\nraw: "a\u2028b"\n'.encode(),
        "default",
        'note: "x\\u2028y\\u2029z"\nraw: "a\\u2028b"\nroot:\n  ir-calibration:\n    default:\n' + STORED,
    ),
    (
        "a duplicated set",
        b"root:\n  ir-calibration:\n    arena: {white_tresh: 1, black_tresh: 2}\n"
        b"    arena: {white_tresh: 3, black_tresh: 4}\n",
        "default",
        refused(r"holds the key 'arena' twice in one mapping \(again on line 4\)"),
    ),
    (
        "a duplicated threshold",
        b"root:\n  ir-calibration:\n    default: {white_tresh: 1, white_tresh: 3, black_tresh: 2}\n",
        "default",
        refused(r"holds the key 'white_tresh' twice in one mapping \(again on line 3\)"),
    ),
    ("UTF-16 with a byte order mark", UNCLOSED.encode("utf-16"), "default", refused("UTF-16 or UTF-32")),
    ("UTF-16 without one", UNCLOSED.encode("utf-16-le"), "default", refused("UTF-16 or UTF-32")),
    ("UTF-32", UNCLOSED.encode("utf-32"), "default", refused("UTF-16 or UTF-32")),
    (
        "a null set key is the set 'null'",
        b"root:\n  ir-calibration:\n    ~: {white_tresh: 1, black_tresh: 2}\n",
        "null",
        "root:\n  ir-calibration:\n    ~:\n" + STORED,
    ),
    (
        "merged thresholds are overridden in the set itself",
        b"base: &b {white_tresh: 0.8, black_tresh: 0.2}\n"
        b"root:\n  ir-calibration:\n    arena:\n      <<: *b\n      note: x\n",
        "arena",
        "base: &1\n  white_tresh: 0.8\n  black_tresh: 0.2\n"
        "root:\n  ir-calibration:\n    arena:\n      <<: *1\n      note: x\n" + STORED,
    ),
    # The YAML test suite's 9HCY, BS4K and EB22: invalid, where yaml-cpp
    # finds further documents.
    (
        "a directive after a document",
        b'!foo "bar"\n%TAG ! tag:example.com,2000:app/\n---\n!foo "bar"\n',
        "default",
        refused("line 2, column 1: a directive must follow the end of a document"),
    ),
    (
        "a comment inside a plain scalar",
        b"word1  # comment\nword2\n",
        "default",
        refused('line 2, column 1: a document after the first must begin with "---"'),
    ),
    (
        "a directive without an end marker",
        b"---\nscalar1 # comment\n%YAML 1.2\n---\nscalar2\n",
        "default",
        refused("line 3, column 1: a directive must follow the end of a document"),
    ),
    (
        "junk in which yaml-cpp finds documents without end",
        b", ",
        "default",
        refused('line 1, column 1: a document after the first must begin with "---"'),
    ),
    (
        "a file over the size bound",
        b"# " + b"x" * (512 * 1024) + b"\n",
        "default",
        refused(r"is 524291 bytes, more than the 524288 bytes a calibration file may hold"),
    ),
]


@pytest.mark.parametrize("content, name, expected", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_a_hostile_file_is_stored_exactly_or_refused_untouched(calibration_file, content, name, expected):
    calibration_file.write_bytes(content)
    if isinstance(expected, re.Pattern):
        with pytest.raises(RuntimeError, match=expected):
            trimvault.store_readings(IR_SENSOR, 0.5, 0.25, name)
        assert calibration_file.read_bytes() == content
        assert sorted(os.listdir(calibration_file.parent)) == [
            ".vantor.calibration.yml.lock",
            calibration_file.name,
        ]
        return
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, name)
    assert calibration_file.read_text() == expected
    assert trimvault.get_readings(IR_SENSOR, name) == [0.5, 0.25]
    assert pyyaml_view(calibration_file) == vault_view(calibration_file)


def test_reads_of_a_hostile_file_answer_as_before(calibration_file):
    # First wins for a key given twice, as yaml-cpp (and the program that
    # wrote the file) reads it; merged thresholds are found; a null key is
    # reachable under the name it is listed as.
    calibration_file.write_text(
        "base: &b {white_tresh: 0.75, black_tresh: 0.125}\n"
        "root:\n  ir-calibration:\n"
        "    twice: {white_tresh: 1, white_tresh: 3, black_tresh: 2}\n"
        "    merged: {<<: *b, black_tresh: 0.5}\n"
        "    ~: {white_tresh: 4, black_tresh: 5}\n"
    )
    assert trimvault.get_set_names(IR_SENSOR) == ["twice", "merged", "null"]
    assert trimvault.get_readings(IR_SENSOR, "twice") == [1.0, 2.0]
    assert trimvault.get_readings(IR_SENSOR, "merged") == [0.75, 0.5]
    assert trimvault.has_readings(IR_SENSOR, "merged")
    assert trimvault.get_readings(IR_SENSOR, "null") == [4.0, 5.0]


def test_a_file_over_the_bound_is_refused_by_every_call_without_parsing(calibration_file):
    calibration_file.write_bytes(b"root: [" + b"1, " * (2 * 1024 * 1024) + b"]\n")
    for call in (
        lambda: trimvault.get_readings(IR_SENSOR),
        lambda: trimvault.has_readings(IR_SENSOR),
        lambda: trimvault.get_set_names(IR_SENSOR),
    ):
        with pytest.raises(RuntimeError, match=r"is 6291465 bytes, more than the 524288 bytes"):
            call()


@pytest.mark.parametrize(
    "content",
    [
        b"root: {" + b", ".join(b"a%d" % i for i in range(15_001)) + b"}\n",
        b"root: [" + b"1, " * 30_000 + b"]\n",
    ],
    ids=["a flow set", "a flow sequence"],
)
def test_a_file_of_too_many_nodes_is_refused_by_every_call(calibration_file, content):
    # Under the size bound, over the bound on events (about one a node).
    calibration_file.write_bytes(content)
    too_many = r"holds more than 30000 YAML events"
    for call in (
        lambda: trimvault.get_readings(IR_SENSOR),
        lambda: trimvault.get_set_names(IR_SENSOR),
        lambda: trimvault.store_readings(IR_SENSOR, 0.5, 0.25),
    ):
        with pytest.raises(RuntimeError, match=too_many):
            call()
    assert calibration_file.read_bytes() == content
