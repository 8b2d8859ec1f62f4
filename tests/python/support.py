"""What the Python tests share besides their fixtures (conftest.py): the
files the modules write, the layout of a log line, the user the permission
tests run as, and
what a process that ended leaves for the next one."""

import os
import re
import time
from pathlib import Path

ROTATE_AT = 5 * 1024 * 1024  # bytes at which oxlet.log is rotated
NOBODY = 65534  # an unprivileged user for the permission cases
CALIBRATION_FILE = "vantor.calibration.yml"
LEVEL_NAMES = ("trace", "debug", "info", "warning", "error", "critical", "off")
# A well-formed line of an earlier run, to fill a log file with.
FILLER = "2024-01-01 00:00:00 |     0.000s | info     | " + " " * 30 + " | filler {}\n"
# How many times slower than natively the interpreter under test runs: an
# emulated run measures it and sets OXLET_TIME_FACTOR (scripts/test-wheels.sh).
# Wall-clock bounds that wait for the interpreter are multiplied by it, so
# that no outcome depends on the speed of the emulator.
TIME_FACTOR = float(os.environ.get("OXLET_TIME_FACTOR", "1"))


def parse(text: str) -> list[tuple[str, float, str, str, str]]:
    """(date and time, elapsed seconds, level, source, message) of every line,
    checking the width of each field on the way."""
    records = []
    for line in text.split("\n")[:-1]:
        stamp, elapsed, level, source, message = line.split(" | ", 4)
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", stamp), line
        assert re.fullmatch(r" *\d+\.\d{3}s", elapsed) and len(elapsed) >= 10, line
        assert len(level) == 8 and level.rstrip() in LEVEL_NAMES, line
        assert len(source) >= 30 and (len(source) == 30 or not source.endswith(" ")), line
        records.append((stamp, float(elapsed[:-1]), level.rstrip(), source.rstrip(), message))
    return records


def prefill(cwd: Path, size: int, owner: int | None = None) -> None:
    """.vantor/logs/oxlet.log under `cwd` with whole FILLER lines, up to `size` bytes."""
    logs = cwd / ".vantor" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    lines, written, n = [], 0, 0
    while written + len(FILLER.format(n)) <= size:
        lines.append(FILLER.format(n))
        written += len(lines[-1])
        n += 1
    (logs / "oxlet.log").write_text("".join(lines))
    if owner is not None:
        for path in (cwd / ".vantor", logs, logs / "oxlet.log"):
            os.chown(path, owner, owner)


def log_files(cwd: Path) -> dict[str, str]:
    """The text of every log file under `cwd`, oldest first."""
    logs = cwd / ".vantor" / "logs"
    return {
        name: (logs / name).read_text()
        for name in ("oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log")
        if (logs / name).exists()
    }


def messages(cwd: Path) -> list[str]:
    """Every message written, oldest file first, with the layout of each line checked."""
    found = []
    for text in log_files(cwd).values():
        lines = text.splitlines(keepends=True)
        fill = [line for line in lines if line.startswith(FILLER[:60])]
        found += [record[4] for record in parse("".join(lines[len(fill) :]))]
    return found


def pyyaml_view(path: Path) -> dict[str, dict[str, list[float] | None]]:
    """What PyYAML (another reader, YAML 1.1, merge keys applied, the last of
    two equal keys winning) reads from a calibration file: per section, each
    set that is a mapping, with its two thresholds as 32-bit floats, or None
    when one is missing. Compared with the vault's own reading by
    `vault_view`."""
    import struct

    import yaml

    def as_float32(value):
        return struct.unpack("f", struct.pack("f", float(value)))[0]

    def name(key):
        return "null" if key is None else str(key).lower() if isinstance(key, bool) else str(key)

    document = yaml.safe_load(path.read_bytes()) or {}
    view = {}
    for section_key, section in (document.get("root") or {}).items():
        sets = {}
        for key, body in (section or {}).items():
            if isinstance(body, dict):
                has = "white_tresh" in body and "black_tresh" in body
                sets[name(key)] = (
                    [as_float32(body["white_tresh"]), as_float32(body["black_tresh"])] if has else None
                )
        view[section_key] = sets
    return view


def vault_view(path: Path) -> dict[str, dict[str, list[float] | None]]:
    """pyyaml_view's picture of the file, as the vault reads it."""
    import trimvault

    types = {"ir-calibration": 0, "cam-calibration": 1, "unknown-calibration": 2}
    present = set(pyyaml_view(path))
    view = {}
    for section_key, value in types.items():
        kind = trimvault.CalibrationType(value)
        names = trimvault.get_set_names(kind)
        if not names and section_key not in present:
            continue
        view[section_key] = {
            name: trimvault.get_readings(kind, name) if trimvault.has_readings(kind, name) else None
            for name in names
        }
    return view


# The line a process writes before the records of a process that ended
# before writing them out, and the line that counts records dropped.
RECOVERED = re.compile(r"(\d+) log records of process (\d+) were recovered: it ended before writing them out")
DROPPED = re.compile(r"(\d+) log records below warn were dropped: the log file could not keep up")


def entries(cwd: Path) -> list[tuple[str, str, str]]:
    """(level, source, message) of every record written, oldest file first."""
    return [
        (level, source, message) for _, _, level, source, message in parse("".join(log_files(cwd).values()))
    ]


# /dev/shm as small as a container's can be (no room for a journal, which
# then goes to the log directory), in a mount namespace of the child's own;
# a preload for fresh_python, which exits 77 where it may not make one.
SMALL_SHM = """
import os, subprocess, sys
try:
    os.unshare(os.CLONE_NEWNS)
    for mount in (["--make-rprivate", "/"], ["-t", "tmpfs", "-o", "size=1m", "none", "/dev/shm"]):
        subprocess.run(["mount", *mount], check=True, capture_output=True)
except (AttributeError, OSError, subprocess.CalledProcessError):
    sys.exit(77)
"""


def _fnv1a64(text: str) -> str:
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def journals(cwd: Path, pid: int | None = None) -> list[Path]:
    """The journals of the log directory under `cwd` (of process `pid`, or of
    any), in /dev/shm (named by a hash of the directory's absolute path) and in
    the log directory itself: `<prefix><pid>.<16 hex digits>.journal`."""
    logs = cwd / ".vantor" / "logs"
    owner = str(pid) if pid is not None else "[0-9]*"
    name = f"{owner}.{'[0-9a-f]' * 16}.journal"
    found = sorted(logs.glob(f"oxlet.{name}")) if logs.is_dir() else []
    if os.path.isdir("/dev/shm"):
        for directory in {os.path.abspath(logs), os.path.realpath(logs)}:
            found += sorted(Path("/dev/shm").glob(f"oxlet.{_fnv1a64(directory)}.{name}"))
    return found


def gone(pid: int) -> bool:
    """Whether process `pid` has ended (a zombie nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(condition, timeout: float, step: float = 0.05) -> bool:
    """Polls `condition` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def records_of_one_process(found: list[tuple[str, str, str]], prefix: str, count: int, pid: int) -> int:
    """Checks that the records `prefix`0 … `prefix`{count-1} of process `pid`
    are each in `found` once, in order, and that a recovery line for `pid`, if
    any, stands right before the records it recovered and counts them.
    Returns how many of those records were recovered."""
    expected = [f"{prefix}{n}" for n in range(count)]
    recovery = [
        (index, entry)
        for index, entry in enumerate(found)
        if (match := RECOVERED.fullmatch(entry[2])) and int(match[2]) == pid
    ]
    mine = [message for _, _, message in found if message.startswith(prefix)]
    assert mine == expected, (len(mine), count)
    if not recovery:
        return 0
    assert len(recovery) == 1, recovery
    index, (level, source, message) = recovery[0]
    assert (level, source) == ("warning", ""), recovery[0]
    recovered = int(RECOVERED.fullmatch(message)[1])
    # The recovered records keep their order and follow the line at once.
    block = [m for _, _, m in found[index + 1 : index + 1 + recovered]]
    # A process whose writer never ran before it died (a loaded machine) has
    # its first record, the one initialize_logging writes, recovered too.
    if len(block) == count + 1 and block[0].startswith("Logging to directory: "):
        block = block[1:]
    assert 0 < len(block) <= count, message
    assert block == expected[count - len(block) :], message
    return len(block)


def other_readers(text: bytes) -> dict[str, object]:
    """What PyYAML (YAML 1.1) and ruamel.yaml (YAML 1.2, or 1.1 under a
    "%YAML 1.1" directive) read from a text, as typed data (typed_data), or
    the exception a reader raises."""
    import yaml
    from ruamel.yaml import YAML

    def pyyaml(data: bytes) -> object:
        return yaml.safe_load(data)

    def ruamel(data: bytes) -> object:
        return YAML(typ="safe", pure=True).load(data)

    found: dict[str, object] = {}
    for reader, load in (("PyYAML", pyyaml), ("ruamel.yaml", ruamel)):
        try:
            found[reader] = typed_data(load(text))
        except Exception as e:  # noqa: BLE001 - a reader that refuses the text
            found[reader] = e
    return found


class Stored:
    """A threshold a store wrote: any number equal to it as a 32-bit float."""

    def __init__(self, value: float) -> None:
        self.value = value

    def __eq__(self, other: object) -> bool:
        import struct

        def f32(x: float) -> float:
            return struct.unpack("f", struct.pack("f", x))[0]

        if not (isinstance(other, tuple) and other[0] in ("float", "int")):
            return False
        mine, theirs = f32(self.value), f32(float(other[1]))
        return mine == theirs or (mine != mine and theirs != theirs)

    def __repr__(self) -> str:
        return f"Stored({self.value})"


def typed_data(value: object, depth: int = 0) -> object:
    """`value` with every scalar as (type name, value), so that 1, 1.0 and
    True differ; a mapping as a dict of such keys, a sequence as a tuple."""
    import math

    if depth > 200:
        raise RecursionError("data nested too deeply (an alias of itself)")
    if isinstance(value, dict):
        return {typed_key(k): typed_data(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return ("seq", tuple(typed_data(v, depth + 1) for v in value))
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    if isinstance(value, (set, frozenset)):
        return ("set", frozenset(typed_key(v) for v in value))
    return (type(value).__name__, value)


def typed_key(key: object) -> object:
    data = typed_data(key)
    return repr(data) if isinstance(data, dict) else data


def after_store(old: object, section: str, name: str, white: float, black: float) -> object:
    """What typed data `old` should read as after a store of `name`: the
    section's legacy thresholds moved into "default", the set's thresholds
    set, all else as it was."""
    import copy

    def key(text: str) -> object:
        return ("str", text)

    document = copy.deepcopy(old) if isinstance(old, dict) else {}
    root = document.get(key("root"))
    root = dict(root) if isinstance(root, dict) else {}
    body = root.get(key(section))
    body = dict(body) if isinstance(body, dict) else {}
    white_value = body.get(key("white_tresh"))
    scalar = isinstance(white_value, tuple) and white_value[0] != "seq"
    if scalar and key("black_tresh") in body:
        legacy = body.pop(key("white_tresh")), body.pop(key("black_tresh"))
        defaults = body.get(key("default"))
        defaults = dict(defaults) if isinstance(defaults, dict) else {}
        defaults[key("white_tresh")], defaults[key("black_tresh")] = (Stored(float(v[1])) for v in legacy)
        body[key("default")] = defaults
    set_key = key(name)
    if set_key not in body and name == "null" and ("NoneType", None) in body:
        set_key = ("NoneType", None)
    entry = body.get(set_key)
    entry = dict(entry) if isinstance(entry, dict) else {}
    entry[key("white_tresh")] = Stored(white)
    entry[key("black_tresh")] = Stored(black)
    body[set_key] = entry
    root[key(section)] = body
    document[key("root")] = root
    return document


def judge_store(path: Path, name: str, white: float = 0.5, black: float = 0.25) -> str:
    """Stores `name` for IR_SENSOR into the calibration file at `path` (the
    working directory's) and checks the result: either the store raised
    RuntimeError and left the file byte for byte, or every other reader that
    read the old text reads the new one as the same data with the set's
    thresholds stored under its own name. Returns "stored" or the error."""
    import trimvault

    before = path.read_bytes() if path.exists() else None
    try:
        trimvault.store_readings(trimvault.IR_SENSOR, white, black, name)
    except RuntimeError as e:
        assert (path.read_bytes() if path.exists() else None) in (before, b""), (
            "a refused store changed the file"
        )
        return str(e)
    old = other_readers(before or b"")
    new = other_readers(path.read_bytes())
    for reader, data in old.items():
        if isinstance(data, Exception):
            continue  # this reader never took the old text
        assert not isinstance(new[reader], Exception), f"{reader} refuses the new text: {new[reader]}"
        assert new[reader] == after_store(data, "ir-calibration", name, white, black), reader
    return "stored"


# Another, unprivileged, user running a command (setpriv, of util-linux).
SETPRIV = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def as_nobody(*command: str, cwd: Path | None = None) -> None:
    """Runs `command` as NOBODY (needs root), failing the test if it fails or hangs."""
    import subprocess

    subprocess.run([*SETPRIV, *command], cwd=cwd, check=True, capture_output=True, timeout=60 * TIME_FACTOR)


def under(command: list[str], code: str) -> str:
    """A snippet for fresh_python that runs `code` in an interpreter started
    by `command` (strace, prlimit, unshare, ...): the child becomes `command`,
    keeping its pid, its output and fresh_python's timeout."""
    import textwrap

    argv = f"{command!r} + [sys.executable, '-c', {textwrap.dedent(code)!r}] + sys.argv[1:]"
    return f"import os, sys\nos.execvp({command[0]!r}, {argv})\n"


# Most bytes of address space a logging process may map: an allocation as
# large as a file claims fails under it (prlimit --as; under the sanitizers,
# whose shadow memory needs more, their own bound of one allocation).
ADDRESS_SPACE = 1024 * 1024 * 1024


def bounded(code: str, patch) -> str:
    """`code` under the address-space bound; `patch` is a pytest MonkeyPatch."""
    patch.setenv(
        "ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + f":max_allocation_size_mb={ADDRESS_SPACE >> 20}"
    )
    if os.environ.get("OXLET_SANITIZED_MODULES"):
        return code
    return under(["prlimit", f"--as={ADDRESS_SPACE}", "--"], code)


def journal_places(cwd: Path) -> list[tuple[Path, str]]:
    """Where journals of the log directory under `cwd` are, and the part of
    their names before the pid: in /dev/shm after a hash of the directory's
    absolute path, and in the log directory itself."""
    logs = cwd / ".vantor" / "logs"
    return [(Path("/dev/shm"), f"oxlet.{_fnv1a64(os.path.abspath(logs))}."), (logs, "oxlet.")]


def remove_journals_of(cwd: Path) -> None:
    """Removes whatever is left in /dev/shm at the journal names of `cwd`'s log directory."""
    import shutil

    directory, prefix = journal_places(cwd)[0]
    for path in directory.glob(prefix + "*"):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)
        else:
            path.unlink(missing_ok=True)


# Logs argv[2] records "<argv[1]><n>" and dies of SIGKILL, leaving them in
# its journal; its pid is in the file "pid".
LOG_AND_DIE = """
import os, resource, signal, sys
import foundation as f
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
f.initialize_logging()
with open("pid", "w") as file:
    file.write(str(os.getpid()))
for n in range(int(sys.argv[2])):
    f.info(f"{sys.argv[1]}{n}")
os.kill(os.getpid(), signal.SIGKILL)
"""


def log_and_die(fresh_python, cwd: Path, prefix: str, count: int, **options) -> int:
    """Runs LOG_AND_DIE in `cwd` (fresh_python.run's `options`); returns its pid."""
    ran = fresh_python.run(
        LOG_AND_DIE, prefix, str(count), cwd=cwd, stdout=os.devnull, check=False, **options
    )
    assert ran.returncode == -9, ran.stderr[-2000:]
    return int((cwd / "pid").read_text())
