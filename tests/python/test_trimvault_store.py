"""Calibration readings through the Python module, on a file in a tmp dir."""

import os

import pytest
from support import CALIBRATION_FILE, pyyaml_view, vault_view

import trimvault
from trimvault import IR_SENSOR, CalibrationType

pytestmark = pytest.mark.emulated

LOCK = ".vantor.calibration.yml.lock"
CAMERA = CalibrationType(1)


def test_three_stores_give_the_documented_file(calibration_file):
    trimvault.store_readings(IR_SENSOR, 0.8, 0.2)
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "arena")
    trimvault.store_readings(CAMERA, 0.65, 0.35)
    assert calibration_file.read_bytes() == (
        b"root:\n"
        b"  ir-calibration:\n"
        b"    default:\n"
        b"      white_tresh: 0.800000012\n"
        b"      black_tresh: 0.200000003\n"
        b"    arena:\n"
        b"      white_tresh: 0.5\n"
        b"      black_tresh: 0.25\n"
        b"  cam-calibration:\n"
        b"    default:\n"
        b"      white_tresh: 0.649999976\n"
        b"      black_tresh: 0.349999994"
    )
    assert trimvault.get_set_names(IR_SENSOR) == ["default", "arena"]
    assert trimvault.get_set_names(CAMERA) == ["default"]
    assert trimvault.get_readings(IR_SENSOR, "arena") == [0.5, 0.25]


@pytest.mark.parametrize("content", [None, b""])
def test_no_file_and_empty_file_have_no_readings(calibration_file, content):
    if content is not None:
        calibration_file.write_bytes(content)
    assert trimvault.get_readings(IR_SENSOR) == [0.0, 0.0]
    assert trimvault.has_readings(IR_SENSOR) is False
    assert trimvault.get_set_names(IR_SENSOR) == []
    assert calibration_file.exists() == (content is not None)


def test_never_stored_and_stored_zeros_differ_only_in_presence(calibration_file):
    trimvault.store_readings(IR_SENSOR, 0.0, 0.0, "zeros")
    assert trimvault.get_readings(IR_SENSOR, "zeros") == trimvault.get_readings(IR_SENSOR, "nope")
    assert trimvault.has_readings(IR_SENSOR, "zeros") and not trimvault.has_readings(IR_SENSOR, "nope")


def test_legacy_file_reads_as_default_until_a_store_migrates_it(calibration_file):
    legacy = "root:\n  ir-calibration:\n    white_tresh: 0.5\n    black_tresh: 0.25\n"
    calibration_file.write_text(legacy)
    assert trimvault.get_set_names(IR_SENSOR) == ["default"]
    assert trimvault.get_readings(IR_SENSOR) == [0.5, 0.25]
    assert calibration_file.read_text() == legacy
    trimvault.store_readings(IR_SENSOR, 0.75, 0.125, "arena")
    assert calibration_file.read_text() == (
        "root:\n  ir-calibration:\n"
        "    default:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"
        "    arena:\n      white_tresh: 0.75\n      black_tresh: 0.125"
    )


@pytest.mark.parametrize("value", [2, 7, -1, 2**31 - 1, -(2**31)])
def test_unknown_types_share_unknown_calibration(calibration_file, value):
    trimvault.store_readings(CalibrationType(value), 0.5, 0.25, "s")
    assert "unknown-calibration" in calibration_file.read_text()
    assert trimvault.get_readings(CalibrationType(2), "s") == [0.5, 0.25]
    assert trimvault.get_set_names(CalibrationType(-1)) == ["s"]
    assert not trimvault.has_readings(IR_SENSOR, "s") and not trimvault.has_readings(CAMERA, "s")


def test_special_floats_are_spelt_the_yaml_way(calibration_file):
    trimvault.store_readings(IR_SENSOR, float("inf"), float("-inf"))
    trimvault.store_readings(IR_SENSOR, float("nan"), 1e-5, "n")
    text = calibration_file.read_text()
    assert "white_tresh: .inf\n      black_tresh: -.inf" in text
    assert "white_tresh: .nan\n      black_tresh: 9.99999975e-06" in text
    assert trimvault.get_readings(IR_SENSOR) == [float("inf"), float("-inf")]
    white, black = trimvault.get_readings(IR_SENSOR, "n")
    assert white != white and black == pytest.approx(1e-5)
    # The smallest and the largest float, as stored and read back.
    tiny, big = 1.401298464324817e-45, 3.4028234663852886e38
    trimvault.store_readings(IR_SENSOR, tiny, big, "edge")
    assert trimvault.get_readings(IR_SENSOR, "edge") == [tiny, big]


SPECIAL_NAMES = [
    "a: b",
    "- lead",
    "#hash",
    "a #b",
    "&anchor",
    "*alias",
    "null",
    "~",
    "",
    "true",
    "1.5",
    "ünïcödé ☃ 😀",
    "two\nlines",
    "tab\there",
    " padded ",
    "[x]",
    "{y}",
    "'quote",
    '"dq',
    "!tag",
    "%dir",
    "? k",
    "---",
    "...",
    "|",
    ">",
    "\\back",
    "\u2028sep",
    "\ufeffbom",
    "\x7f",
    "\x01ctl",
]


@pytest.mark.parametrize("name", SPECIAL_NAMES)
def test_special_set_names_round_trip_without_disturbing_other_data(calibration_file, name):
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "before")
    trimvault.store_readings(CAMERA, 0.75, 0.125)
    trimvault.store_readings(IR_SENSOR, 0.625, 0.375, name)
    trimvault.store_readings(IR_SENSOR, 0.875, 0.0625, "after")
    assert trimvault.get_set_names(IR_SENSOR) == ["before", name, "after"]
    assert trimvault.get_readings(IR_SENSOR, name) == [0.625, 0.375]
    assert trimvault.get_readings(IR_SENSOR, "before") == [0.5, 0.25]
    assert trimvault.get_readings(IR_SENSOR, "after") == [0.875, 0.0625]
    assert trimvault.get_readings(CAMERA) == [0.75, 0.125]
    # Storing again finds the same set instead of adding a look-alike.
    trimvault.store_readings(IR_SENSOR, 0.25, 0.5, name)
    assert trimvault.get_set_names(IR_SENSOR) == ["before", name, "after"]
    assert trimvault.get_readings(IR_SENSOR, name) == [0.25, 0.5]
    # Another YAML reader reads the same sets and values.
    assert pyyaml_view(calibration_file) == vault_view(calibration_file)


def test_non_utf8_names_are_read_from_a_file_but_never_stored(calibration_file):
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "kept")
    before = calibration_file.read_bytes()
    with pytest.raises(RuntimeError, match="its name is not UTF-8"):
        trimvault.store_readings(IR_SENSOR, 0.5, 0.25, b"bad\xff\xfename")
    assert calibration_file.read_bytes() == before
    # A file written otherwise still reads; a store would write it back as
    # text that is not UTF-8, which no other reader takes.
    content = b"root:\n  ir-calibration:\n    bad\xff: {white_tresh: 0.5, black_tresh: 0.25}\n"
    calibration_file.write_bytes(content)
    assert trimvault.get_readings(IR_SENSOR, b"bad\xff") == [0.5, 0.25]
    with pytest.raises(UnicodeDecodeError):
        trimvault.get_set_names(IR_SENSOR)
    with pytest.raises(RuntimeError, match="would not be UTF-8"):
        trimvault.store_readings(IR_SENSOR, 0.75, 0.125, "next")
    assert calibration_file.read_bytes() == content


@pytest.mark.parametrize(
    "content, message",
    [
        ("root:\n  ir-calibration: [1, 2\n  x: 3\n", r"line \d+, column \d+"),
        ("just a scalar\n", 'operator\\[\\] call on a scalar \\(key: "root"\\)'),
        ("root: 5\n", 'operator\\[\\] call on a scalar \\(key: "ir-calibration"\\)'),
        ("root:\n  ir-calibration: text\n", "operator\\[\\] call on a scalar"),
        ("root:\n  ir-calibration:\n    default: text\n", "operator\\[\\] call on a scalar"),
        ("root:\n  ir-calibration:\n    white_tresh: high\n    black_tresh: 0\n", "bad conversion"),
        ("root:\n  ir-calibration:\n    white_tresh: 0x10\n    black_tresh: 0\n", "bad conversion"),
        # yaml-cpp alone would take the rest of the file into the string.
        (
            'a: "abc\nroot:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n',
            "line 1, column 4: end of quoted scalar not found",
        ),
        ("root:\n  ir-calibration:\n    note: 'open\n", "line 3, column 11: end of quoted scalar not found"),
    ],
)
def test_bad_files_raise_runtime_error_for_every_operation_and_stay_untouched(
    calibration_file, content, message
):
    calibration_file.write_text(content)
    for call in (
        lambda: trimvault.get_readings(IR_SENSOR),
        lambda: trimvault.has_readings(IR_SENSOR),
        lambda: trimvault.store_readings(IR_SENSOR, 0.5, 0.25),
    ):
        with pytest.raises(RuntimeError, match=message):
            call()
    if "default: text" not in content:
        with pytest.raises(RuntimeError, match=message):
            trimvault.get_set_names(IR_SENSOR)
    assert calibration_file.read_text() == content
    assert sorted(os.listdir(calibration_file.parent)) == [LOCK, CALIBRATION_FILE]


@pytest.mark.parametrize(
    "content",
    [
        "a: 1\n---\nb: 2\n",
        "a: 1\n---\n",
        "--- {root: {ir-calibration: {default: {white_tresh: 0.5, black_tresh: 0.25}}}}\n--- [b]\n",
    ],
)
def test_several_documents_refuse_stores_and_read_from_the_first(calibration_file, content):
    calibration_file.write_text(content)
    with pytest.raises(RuntimeError, match=f"{CALIBRATION_FILE}.*holds more than one YAML document"):
        trimvault.store_readings(IR_SENSOR, 0.75, 0.25, set_name="suite")
    assert calibration_file.read_text() == content
    expected = [0.5, 0.25] if "default" in content else [0.0, 0.0]
    assert trimvault.get_readings(IR_SENSOR) == expected


@pytest.mark.parametrize(
    "content, kept",
    [
        # a collection as a key, anchored and aliased: explicit-key form
        ("? &a [x]\n: 1\nb: *a\n", "? &1\n  - x\n: 1\nb: *1\n"),
        ("{? &a {x: 1} : 1, b: *a}\n", "? &1\n  x: 1\n: 1\nb: *1\n"),
        ("? &a [x]\n: 1\n", "? - x\n: 1\n"),
        # one line break in quotes, which yaml-cpp reads as empty
        ("k: '\n\n  '\n", 'k: "\\n"\n'),
    ],
)
def test_input_yaml_cpp_misreads_or_miswrites_is_stored_faithfully(calibration_file, content, kept):
    calibration_file.write_text(content)
    trimvault.store_readings(IR_SENSOR, 0.75, 0.25, set_name="suite")
    assert calibration_file.read_text() == kept + (
        "root:\n  ir-calibration:\n    suite:\n      white_tresh: 0.75\n      black_tresh: 0.25"
    )
    assert trimvault.get_readings(IR_SENSOR, "suite") == [0.75, 0.25]
    assert trimvault.get_set_names(IR_SENSOR) == ["suite"]


@pytest.mark.parametrize(
    "content",
    [
        "- root\n",
        "root: [ir-calibration]\n",
        "root:\n  ir-calibration: [default]\n",
        "root:\n  ir-calibration:\n    default: [1, 2]\n",
    ],
)
def test_sequences_where_mappings_belong_read_as_empty_and_refuse_stores(calibration_file, content):
    calibration_file.write_text(content)
    assert trimvault.get_readings(IR_SENSOR, "0") == [0.0, 0.0]  # no index is a set name
    assert trimvault.has_readings(IR_SENSOR) is False
    assert trimvault.get_set_names(IR_SENSOR) == []
    with pytest.raises(RuntimeError, match=r"operator\[\] call on a scalar \(key: "):
        trimvault.store_readings(IR_SENSOR, 0.5, 0.25)
    assert calibration_file.read_text() == content


def test_flow_style_input_is_written_back_in_block_style(calibration_file):
    calibration_file.write_text(
        "root: {ir-calibration: {a: {white_tresh: 1, black_tresh: 2}}}\nother: [x, {y: 1}]\n"
    )
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25, "b")
    assert calibration_file.read_text() == (
        "root:\n  ir-calibration:\n"
        "    a:\n      white_tresh: 1\n      black_tresh: 2\n"
        "    b:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"
        "other:\n  - x\n  - y: 1"
    )


@pytest.mark.parametrize(
    "set_body, present",
    [
        ("{white_tresh: x, black_tresh: 0}", True),
        ("{white_tresh: ~, black_tresh: 0}", True),
        ("{white_tresh: 1}", False),
        ("{white_thresh: 1, black_thresh: 0}", False),
        ("{white_tresh: [1], black_tresh: 0}", True),
    ],
)
def test_unconvertible_thresholds_raise_conversion_errors(calibration_file, set_body, present):
    calibration_file.write_text(f"root:\n  ir-calibration:\n    s: {set_body}\n")
    assert trimvault.has_readings(IR_SENSOR, "s") is present
    with pytest.raises(RuntimeError, match="bad conversion"):
        trimvault.get_readings(IR_SENSOR, "s")


def test_complex_set_key_is_a_conversion_error_when_listing(calibration_file):
    calibration_file.write_text("root:\n  ir-calibration:\n    ? [a, b]\n    : {white_tresh: 1}\n")
    with pytest.raises(RuntimeError, match="bad conversion"):
        trimvault.get_set_names(IR_SENSOR)


def test_filesystem_errors_surface_as_runtime_error(calibration_file):
    calibration_file.mkdir()
    for call in (
        lambda: trimvault.get_readings(IR_SENSOR),
        lambda: trimvault.store_readings(IR_SENSOR, 0.5, 0.25),
    ):
        # The size query's own error, in libstdc++'s words or libc++'s (the wheels).
        with pytest.raises(RuntimeError, match="(cannot get file size|in file_size): Is a directory"):
            call()


def test_working_directory_is_resolved_at_each_call(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    trimvault.store_readings(IR_SENSOR, 0.5, 0.25)
    monkeypatch.chdir(tmp_path / "b")
    assert trimvault.get_readings(IR_SENSOR) == [0.0, 0.0]
    assert (tmp_path / "a" / CALIBRATION_FILE).exists() and not (tmp_path / "b" / CALIBRATION_FILE).exists()


def test_error_text_quoting_bytes_that_are_not_utf8_is_escaped(calibration_file):
    calibration_file.write_bytes(b'root: "\\\x80"\n')
    with pytest.raises(RuntimeError, match=r"unknown escape character: \\x80"):
        trimvault.get_readings(IR_SENSOR)


@pytest.mark.parametrize(
    "content, cause",
    [
        ('a: "abc\nroot: {}\n', "line 1, column 4: end of quoted scalar not found"),
        ("root:\n  ir-calibration: [1, 2\n  x: 3\n", r"line \d+, column \d+: [^,]+"),
        ("root: {a: 1\n", r"line \d+, column \d+: [^,]+"),
        ("just a scalar\n", r'line 1, column 1: operator\[\] call on a scalar \(key: "root"\)'),
        (
            "root:\n  ir-calibration:\n    white_tresh: high\n    black_tresh: 0\n",
            r"line 3, column 18: bad conversion",
        ),
    ],
)
def test_yaml_errors_name_the_file_for_every_operation(calibration_file, content, cause):
    calibration_file.write_text(content)
    for call in (
        lambda: trimvault.get_readings(IR_SENSOR),
        lambda: trimvault.has_readings(IR_SENSOR),
        lambda: trimvault.get_set_names(IR_SENSOR),
        lambda: trimvault.store_readings(IR_SENSOR, 0.5, 0.25),
    ):
        with pytest.raises(
            RuntimeError, match=f"{cause}, in calibration file './vantor\\.calibration\\.yml'$"
        ):
            call()
    assert calibration_file.read_text() == content
