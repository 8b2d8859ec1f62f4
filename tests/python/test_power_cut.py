"""What a power cut at any instant keeps. Each scenario runs in a child on the
power-cut file system (powercut.py, the `power_cut` fixture): once to count
its cut points, then cut at each of them (an even sample where there are
many), under the strict and the torn model. After each cut, what the disk
kept is checked and a fresh process goes on in it.

The child marks each call that returned (a lookup of ".mark-<text>"); a warn
is promised once it returned and the writer's sync after its write had run.
Each child ends with one more change (`after`), so that a cut point follows
everything it promised."""

import os
import re
import struct

import pytest
from support import CALIBRATION_FILE, RECOVERED, ROTATE_AT, SMALL_SHM, parse, prefill

MODELS = ["strict", "torn"]
# Cut points per sweep where a scenario has more.
MOST = int(os.environ.get("OXLET_POWERCUT_CUTS", "64"))

PRELUDE = """
import os, shutil, sys, time
def mark(text):
    os.path.exists(".mark-" + text)
def after():
    open("after", "w").close()
"""

NEXT_LOGS = """
import foundation as f
f.initialize_logging()
f.warn("next process")
f.shutdown_logging()
"""


def report(power_cut, scenario, model, cuts, broken):
    """One row of the table the closing note gives; the failure lists the broken cut points."""
    print(
        f"\npower cut: {scenario} [{model}]: {cuts} of {power_cut.counted} cut points, {len(broken)} broken"
    )
    assert not broken, f"{len(broken)} of {cuts} cut points broken:\n" + "\n".join(broken[:20])


def log_bytes(cwd):
    logs = cwd / ".vantor" / "logs"
    names = ("oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log")
    return b"".join((logs / name).read_bytes() for name in names if (logs / name).is_file())


def next_process_logs_whole_lines(fresh_python, cwd):
    """What is wrong when a fresh process logs after the cut, or None: its
    lines must be whole, whatever torn or zero-filled tail the cut left."""
    ran = fresh_python.run(NEXT_LOGS, cwd=cwd, check=False, timeout=30)
    if ran.returncode != 0:
        return f"the next process failed: {ran.stderr[-500:]}"
    start = f"Logging to directory: {cwd / '.vantor' / 'logs'}".encode()
    lines = log_bytes(cwd).split(b"\n")
    mine = [line for line in lines if line.endswith(start)][-1:]
    mine += [line for line in lines if line.endswith(b"| next process")]
    try:
        parse(b"\n".join(mine).decode() + "\n")
    except (AssertionError, ValueError, UnicodeDecodeError):
        return f"the next process's lines are not whole: {mine!r}"
    if len(mine) != 2:
        return f"the next process's lines: {mine!r}"
    return None


# Warn scenarios: (template, body, the warns they promise). Templates: None
# (an empty working directory) or a prefilled oxlet.log of that size. A warn
# in a file the program itself removed or replaced goes with that file.
LONG = "x" * 300
WARNS = {
    "a warn into an existing log": (
        10_000,
        "f.initialize_logging(); f.warn('W-one'); mark('W-one'); time.sleep(0.3)",
        ["W-one"],
    ),
    "a warn just before a rotation": (
        ROTATE_AT - 400,
        # W-two rotates before the writer syncs W-one, while the writer wakes.
        "f.initialize_logging(); f.warn('W-one'); f.warn('W-two "
        + LONG
        + "'); mark('W-one'); time.sleep(0.3)",
        ["W-one"],
    ),
    "a warn just after a rotation": (
        ROTATE_AT - 100,
        "f.initialize_logging(); f.error('W-one'); mark('W-one'); time.sleep(0.3)",
        ["W-one"],
    ),
    "the first warn in an empty working directory": (
        None,
        "f.initialize_logging(); f.warn('W-one'); mark('W-one'); time.sleep(0.3)",
        ["W-one"],
    ),
    "a warn after the log directory was removed and made again": (
        10_000,
        "f.initialize_logging(); f.warn('W-one'); mark('W-one'); time.sleep(0.3)\n"
        "shutil.rmtree('.vantor/logs'); f.warn('W-two'); mark('W-two'); time.sleep(0.3)",
        ["W-two"],
    ),
    "a warn after oxlet.log was replaced and reopened": (
        10_000,
        "f.initialize_logging(); f.warn('W-one'); mark('W-one'); time.sleep(0.3)\n"
        "open('.vantor/logs/new', 'w').close(); os.replace('.vantor/logs/new', '.vantor/logs/oxlet.log')\n"
        "f.error('W-two'); mark('W-two'); time.sleep(0.3)",
        ["W-two"],
    ),
}


def template_of(tmp_path, size):
    template = tmp_path / "template"
    template.mkdir()
    if size is not None:
        prefill(template, size)
    return template


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("scenario", WARNS)
def test_every_warn_whose_sync_ran_survives_every_later_cut(
    power_cut, fresh_python, tmp_path, scenario, model
):
    size, body, promised = WARNS[scenario]
    code = PRELUDE + "import foundation as f\n" + body + "\nafter()\n"
    broken, cuts, checked = [], 0, 0
    template = template_of(tmp_path, size)
    # The threads' turns decide where the syncs fall, so the cut points of
    # one sweep may all come before a promise: sweep again (at most twice).
    for _ in range(3):
        for cut in power_cut.sweep(template, code, model, MOST, watch=tuple(promised)):
            cuts += 1
            if not cut.cut:
                continue
            kept = log_bytes(cut.path)
            for text in promised:
                if cut.promised(text):
                    checked += 1
                    if f"| {text}\n".encode() not in kept:
                        broken.append(f"cut at {cut.at}: {text} is in no log file")
            if problem := next_process_logs_whole_lines(fresh_python, cut.path):
                broken.append(f"cut at {cut.at}: {problem}")
        if checked:
            break
    assert checked > 0, "no cut point came after a promised warn's sync"
    report(power_cut, scenario, model, cuts, broken)


# A store: (template file, the stores made). Pairs are exact in 32 bits.
OLD = (0.3125, 0.625)
PAIRS = [(0.5 + i / 64, i / 128) for i in range(20)]
STORES = {
    "one store over an existing file": (OLD, 1),
    "the first store ever": (None, 1),
    "20 stores in a row": (OLD, 20),
}
STORE_CHILD = """
import trimvault
for i, (white, black) in enumerate({pairs!r}):
    trimvault.store_readings(trimvault.IR_SENSOR, white, black)
    mark(f"stored-{{i}}")
after()
"""
NEXT_STORES = """
import json, trimvault
trimvault.store_readings(trimvault.IR_SENSOR, 0.875, 0.0625)
print(json.dumps(trimvault.get_readings(trimvault.IR_SENSOR)))
"""


def stored_pair(path):
    """The pair the file holds (white, black), None for no readings, or what is wrong."""
    import yaml

    if not path.exists() or path.stat().st_size == 0:
        return None
    try:
        sets = (yaml.safe_load(path.read_bytes()) or {})["root"]["ir-calibration"]
        pair = sets["default"]
        return tuple(
            struct.unpack("f", struct.pack("f", pair[key]))[0] for key in ("white_tresh", "black_tresh")
        )
    except Exception as error:  # noqa: BLE001 - whatever the cut left is reported, not raised
        return f"unreadable: {error!r} in {path.read_bytes()[:200]!r}"


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("scenario", STORES)
def test_a_store_leaves_the_old_pair_or_the_new_and_the_next_store_works(
    power_cut, fresh_python, tmp_path, scenario, model
):
    old, stores = STORES[scenario]
    template = tmp_path / "template"
    template.mkdir()
    if old is not None:
        pair = f"      white_tresh: {old[0]}\n      black_tresh: {old[1]}\n"
        (template / CALIBRATION_FILE).write_text("root:\n  ir-calibration:\n    default:\n" + pair)
    code = PRELUDE + STORE_CHILD.format(pairs=PAIRS[:stores])
    broken, cuts = [], 0
    for cut in power_cut.sweep(template, code, model, MOST):
        cuts += 1
        if not cut.cut:
            continue
        returned = sum(1 for i in range(stores) if f"stored-{i}" in cut.marks)
        history = [old, *PAIRS[:stores]]
        allowed = history[returned : returned + 2]
        found = stored_pair(cut.path / CALIBRATION_FILE)
        if found not in allowed:
            broken.append(
                f"cut at {cut.at} after {returned} stores returned: {found!r}, not one of {allowed}"
            )
        ran = fresh_python.run(NEXT_STORES, cwd=cut.path, check=False, timeout=30)
        if ran.returncode != 0 or ran.stdout.split() != ["[0.875,", "0.0625]"]:
            broken.append(f"cut at {cut.at}: the next store failed: {ran.stdout!r} {ran.stderr[-500:]}")
    report(power_cut, scenario, model, cuts, broken)


# Heavy info logging, the journal in /dev/shm (lost with the power) or in the
# log directory (no usable /dev/shm); then the next start recovers what it
# can.
HEAVY = """
import foundation as f
f.initialize_logging()
for n in range(3000):
    f.info(f"record {n}")
    if n % 1000 == 999:
        f.warn(f"flush after {n}")
time.sleep(0.2)
after()
"""
NEXT_RECOVERS = """
import foundation as f
f.initialize_logging()
f.shutdown_logging()
"""
JOURNALS = {"in /dev/shm": "", "in the log directory": SMALL_SHM}
RECORD = re.compile(rb"\| record (\d+)$")


def whole_and_once(text):
    """What is wrong with the records of a log after a cut and a recovery, or
    None: lines are whole (zero-filled residue of the cut aside), no record
    twice, none out of order, and each recovery line counts what follows it."""
    lines = text.split(b"\n")[:-1]
    numbers = []
    for index, line in enumerate(lines):
        if line.strip(b"\0") == b"":
            continue
        try:
            *_, message = parse(line.decode() + "\n")[0]
        except (AssertionError, ValueError, UnicodeDecodeError):
            if not line.startswith(b"\0") and not line.endswith(b"\0"):
                return f"line {index} is torn: {line[:120]!r}"
            continue
        if match := RECOVERED.fullmatch(message):
            following = [RECORD.search(later) for later in lines[index + 1 : index + 1 + int(match[1])]]
            if not all(following):
                return f"line {index} counts {match[1]} recovered records that do not follow it"
        if match := RECORD.search(line):
            numbers.append(int(match[1]))
    if numbers != sorted(set(numbers)):
        return f"records twice or out of order: {numbers[:50]}"
    return None


# Ordered too: there the journal's name in the log directory is kept by the
# writer's syncs, so that recovery meets a journal whose pages never came back.
@pytest.mark.parametrize("model", [*MODELS, "ordered"])
@pytest.mark.parametrize("journal", JOURNALS)
def test_recovery_after_a_cut_writes_no_record_twice_stale_or_torn(
    power_cut, fresh_python, tmp_path, journal, model
):
    code = PRELUDE + HEAVY
    broken, cuts = [], 0
    for cut in power_cut.sweep(template_of(tmp_path, 10_000), code, model, MOST, preload=JOURNALS[journal]):
        if cut.returncode == 77:
            pytest.skip("no mount namespace of its own here")
        cuts += 1
        if not cut.cut:
            continue
        ran = fresh_python.run(NEXT_RECOVERS, cwd=cut.path, check=False, timeout=30)
        if ran.returncode != 0:
            broken.append(f"cut at {cut.at}: the next start failed: {ran.stderr[-500:]}")
        elif problem := whole_and_once(log_bytes(cut.path)):
            broken.append(f"cut at {cut.at}: {problem}")
        if problem := next_process_logs_whole_lines(fresh_python, cut.path):
            broken.append(f"cut at {cut.at}: {problem}")
    report(power_cut, f"heavy info logging, the journal {journal}, then the next start", model, cuts, broken)


# The harness's own proof: a writer that rewrites a file in place without
# fsync, or renames a synced file without syncing the directory, must lose a
# write it returned from; one that writes a temporary file, fsyncs it,
# renames it and fsyncs the directory must not.
WRITERS = {
    "in place, no fsync": """
with open("data", "w") as file:
    file.write("new " * 100)
""",
    "temporary file, fsync, rename, no fsync of the directory": """
with open("data.tmp", "w") as file:
    file.write("new " * 100)
    file.flush()
    os.fsync(file.fileno())
os.rename("data.tmp", "data")
""",
    "temporary file, fsync, rename, fsync of the directory": """
with open("data.tmp", "w") as file:
    file.write("new " * 100)
    file.flush()
    os.fsync(file.fileno())
os.rename("data.tmp", "data")
directory = os.open(".", os.O_RDONLY)
os.fsync(directory)
os.close(directory)
""",
}


def control_breaks(power_cut, tmp_path, writer, model):
    template = tmp_path / "template"
    template.mkdir(exist_ok=True)
    (template / "data").write_text("old " * 50)
    code = PRELUDE + WRITERS[writer] + "mark('written')\nafter()\n"
    broken = []
    for cut in power_cut.sweep(template, code, model, MOST):
        if not cut.cut:
            continue
        data = (cut.path / "data").read_text() if (cut.path / "data").exists() else None
        allowed = ["new " * 100] if "written" in cut.marks else ["old " * 50, "new " * 100]
        if data not in allowed:
            broken.append(f"cut at {cut.at}: {data!r:.40}")
    return broken


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize(
    "writer", ["in place, no fsync", "temporary file, fsync, rename, no fsync of the directory"]
)
def test_the_harness_breaks_a_writer_that_skips_a_sync(power_cut, tmp_path, writer, model):
    assert control_breaks(power_cut, tmp_path, writer, model) != []


@pytest.mark.parametrize("model", MODELS)
def test_the_harness_keeps_a_synced_rename(power_cut, tmp_path, model):
    assert (
        control_breaks(power_cut, tmp_path, "temporary file, fsync, rename, fsync of the directory", model)
        == []
    )
