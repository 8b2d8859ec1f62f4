"""Files that other tools (PyYAML, ruamel.yaml, an editor) could have written:
a store either keeps everything else as those readers read it, with the set
stored under its own name, or refuses and leaves the file byte for byte
(support.judge_store). Each case also says which of the two it is."""

import random
import re

import pytest
from support import judge_store

NEL, LS = "\u0085".encode(), "\u2028".encode()
SET = b"root:\n  ir-calibration:\n    default: {white_tresh: 0.8, black_tresh: 0.2}\n"

# (case, file content, set name stored, "stored" or the refusal's pattern)
FILES = [
    (
        "quoted 'on' and 'yes' set keys",
        b'root:\n  ir-calibration:\n    "on": {a: 1}\n    "yes": {b: 2}\n',
        "arena",
        "stored",
    ),
    (
        "quoted look-alike values",
        b'note: "123"\na: "0x1F"\nb: "017"\nc: "1:20"\nd: "2001-01-01"\ne: "null"\n' + SET,
        "arena",
        "stored",
    ),
    ("quoted merge and value keys as values", b'a: "<<"\nb: "="\n' + SET, "default", "stored"),
    ("a set named on", SET, "on", "stored"),
    ("a set named 123", SET, "123", "stored"),
    ("a set named 1e+300", SET, "1e+300", "stored"),
    ("a set named 0b101", SET, "0b101", "stored"),
    ("a set named <<", SET, "<<", "stored"),
    ("a set named ~", SET, "~", "stored"),
    ("a set named with a carriage return", SET, "x\ry", "stored"),
    ("a set name of 1,100 characters", SET, "n" * 1100, "stored"),
    ("a quoted look-alike name of 1,100 characters", SET, "1" * 1100, "stored"),
    ("a carriage return in a quoted value", b'note: "a\\rb"\n' + SET, "default", "stored"),
    (
        "root merges its sections",
        b"r: &r\n  ir-calibration:\n    default: {white_tresh: 1, black_tresh: 2}\nroot: {<<: *r}\n",
        "lab",
        "merge key",
    ),
    ("the document merges root", b"base: &b\n  root: {}\n<<: *b\n", "lab", "merge key"),
    (
        "a section merges a set",
        b"b: &b {white_tresh: 1, black_tresh: 2, note: kept}\nroot:\n  ir-calibration:\n    lab: {<<: *b}\n",
        "lab",
        "stored",
    ),
    (
        "a set merged into the section is shadowed",
        b"s: &s {lab: {white_tresh: 1, black_tresh: 2, note: x}}\nroot:\n  ir-calibration: {<<: *s}\n",
        "lab",
        "would read",
    ),
    ("blank lines before a closing quote", b'a: "x\n\n\n"\n' + SET, "default", "otherwise than YAML readers"),
    (
        "a block scalar with an indentation indicator",
        b"a:\n- &x >1\n   two\n" + SET,
        "default",
        "otherwise than YAML readers",
    ),
    ("an empty explicit key", b"?\n: x\n" + SET, "default", "stored|otherwise than YAML readers|would read"),
    (
        "a raw NEL in a single-quoted scalar",
        b"a: 'a" + NEL + b"b'\n" + SET,
        "default",
        "otherwise than YAML readers",
    ),
    ("a raw LS in a plain scalar", b"a: a" + LS + b" b\n" + SET, "default", "otherwise than YAML readers"),
    ("a %YAML 1.1 directive", b"%YAML 1.1\n---\na: yes\nb: 0755\n" + SET, "default", "stored"),
    ("a %YAML 1.2 directive", b"%YAML 1.2\n---\na: yes\n" + SET, "default", "stored"),
    (
        "a plain key 'on' asked for as the set 'on'",
        b"root:\n  ir-calibration:\n    on: {white_tresh: 1, black_tresh: 2}\n",
        "on",
        "would read",
    ),
    (
        "a legacy section",
        b"root:\n  ir-calibration: {white_tresh: 0.5, black_tresh: 0.25, lab: {x: 1}}\n",
        "lab",
        "stored",
    ),
    (
        "plain look-alikes stay plain",
        b"a: 0x1F\nb: yes\nc: 2001-01-01\nd: ~\ne: 1:20\nf: .5\n" + SET,
        "default",
        "stored",
    ),
    ("explicit tags", b"a: !!str 123\nb: !!int '7'\nc: !!float 1\nd: !local x\n" + SET, "default", "stored"),
    ("escapes that must stay escaped", b'a: "\\u2028 \\x85 \\ufeff \\x01 \\t"\n' + SET, "default", "stored"),
    ("CRLF line ends", SET.replace(b"\n", b"\r\n") + b"note: 'x'\r\n", "default", "stored"),
    # The YAML 1.2 spec's examples that a calibration file could take after
    # (they are in the YAML test suite too): 2.2 scalars, 2.6 mapping of
    # mappings in flow, 2.10 anchors, 2.13-2.16 block scalars, 2.17 quoted
    # scalars, 2.19-2.22 numbers and timestamps.
    (
        "example 2.2",
        b"hr:  65    # Home runs\navg: 0.278 # Batting average\nrbi: 147   # Runs Batted In\n",
        "default",
        "stored",
    ),
    (
        "example 2.6",
        b"Mark McGwire: {hr: 65, avg: 0.278}\nSammy Sosa: {\n    hr: 63,\n    avg: 0.288\n  }\n",
        "default",
        "stored",
    ),
    (
        "example 2.10",
        b"hr:\n  - Mark McGwire\n  # Following node labeled SS\n  - &SS Sammy Sosa\nrbi:\n  - *SS # Subsequent occurrence\n  - Ken Griffey\n",  # noqa: E501 - a literal text
        "default",
        "stored",
    ),
    (
        "example 2.13-2.16",
        b"a: |\n  \\//||\\/||\n  // ||  ||__\nb: >\n  Mark McGwire's\n  year was crippled\n  by a knee injury.\nc: >\n Sammy Sosa completed another\n fine season with great stats.\n\n   63 Home Runs\n   0.288 Batting Average\n\n What a year!\n",  # noqa: E501 - a literal text
        "default",
        "stored",
    ),
    (
        "example 2.17",
        b"unicode: \"Sosa did fine.\\u263A\"\ncontrol: \"\\b1998\\t1999\\t2000\\n\"\nhex esc: \"\\x0d\\x0a is \\r\\n\"\n\nsingle: '\"Howdy!\" he cried.'\nquoted: ' # Not a ''comment''.'\ntie-fighter: '|\\-*-/|'\n",  # noqa: E501 - a literal text
        "default",
        "stored",
    ),
    (
        "example 2.19-2.22",
        b"canonical: 12345\ndecimal: +12345\noctal: 0o14\nhexadecimal: 0xC\nfloat: 1.23015e+3\nexponential: 12.3015e+02\nfixed: 1230.15\nnegative infinity: -.inf\nnot a number: .NaN\nnull:\nbooleans: [ true, false ]\nstring: '012345'\niso8601: 2001-12-14t21:59:43.10-05:00\ndate: 2002-12-14\n",  # noqa: E501 - a literal text
        "default",
        "stored",
    ),
]


@pytest.mark.parametrize("content, name, outcome", [c[1:] for c in FILES], ids=[c[0] for c in FILES])
def test_a_store_keeps_what_other_readers_read_or_refuses(calibration_file, content, name, outcome):
    calibration_file.write_bytes(content)
    result = judge_store(calibration_file, name)
    if outcome == "stored":
        assert result == "stored"
    else:
        assert re.search(outcome, result), result


def test_a_threshold_reads_as_a_float_to_yaml_1_1_readers(calibration_file):
    import yaml

    for white in (1e10, 1e-30, 3e38, 0.5, 0.8):
        assert judge_store(calibration_file, "big", white, 0.25) == "stored"
        stored = yaml.safe_load(calibration_file.read_bytes())["root"]["ir-calibration"]["big"]
        assert isinstance(stored["white_tresh"], float), stored
    text = calibration_file.read_text()
    assert "white_tresh: 0.800000012\n" in text and "1.0e+10" not in text


# Pieces of a generated calibration file: names and values that look like
# other types, escapes, both styles of quotes.
LOOK_ALIKES = [
    "on",
    "yes",
    "No",
    "y",
    "123",
    "0x1F",
    "017",
    "1:20",
    "1e+300",
    "1.0",
    ".5",
    "0b101",
    "2001-01-01",
    "null",
    "~",
    "<<",
    "=",
    "true",
    "a b",
    "x",
    "-1",
    "0o7",
]
ESCAPES = ["\\r", "\\x85", "\\u2028", "\\u2029", "\\ufeff", "\\t", "\\x01", "\\n", "\\N", "\\_"]


def scalar(rng: random.Random) -> str:
    text = rng.choice(LOOK_ALIKES)
    style = rng.randrange(4)
    if style == 0 and text not in ("<<", "~", "="):
        return text
    if style == 1:
        return "'" + text + "'"
    if style == 2:
        return '"' + text + rng.choice(ESCAPES) + '"'
    return '"' + text + '"'


def calibration_text(rng: random.Random) -> str:
    lines = []
    if rng.random() < 0.1:
        lines += ["%YAML 1.1", "---"]
    lines.append("base: &base {white_tresh: 0.5, black_tresh: 0.25, note: " + scalar(rng) + "}")
    if rng.random() < 0.3:
        lines.append(scalar(rng) + ": " + scalar(rng))
    lines.append("root:")
    for section in rng.sample(
        ["ir-calibration", "cam-calibration", "unknown-calibration"], rng.randint(1, 3)
    ):
        lines.append("  " + section + ":")
        names = set()
        for _ in range(rng.randint(1, 5)):
            name = scalar(rng)
            if name in names:
                continue
            names.add(name)
            shape = rng.randrange(4)
            if shape == 0:
                lines.append("    " + name + ": {white_tresh: 0.8, black_tresh: 0.2, k: " + scalar(rng) + "}")
            elif shape == 1:
                lines += ["    " + name + ":", "      white_tresh: 1", "      black_tresh: " + scalar(rng)]
            elif shape == 2:
                lines += [
                    "    " + name + ":",
                    "      <<: *base",
                    "      extra: [" + scalar(rng) + ", " + scalar(rng) + "]",
                ]
            else:
                lines.append("    " + name + ": *base")
    text = "\n".join(lines) + "\n"
    return text.replace("\n", "\r\n") if rng.random() < 0.2 else text


def test_generated_files_keep_what_other_readers_read_or_are_refused(calibration_file):
    rng = random.Random(29)
    outcomes = []
    for _ in range(300):
        calibration_file.write_text(calibration_text(rng), newline="")
        name = rng.choice(LOOK_ALIKES + ["default", "arena"])
        outcomes.append(judge_store(calibration_file, name))
    # The files are ordinary enough that most stores go through.
    assert outcomes.count("stored") > 0.6 * len(outcomes), sorted(set(outcomes) - {"stored"})[:5]
