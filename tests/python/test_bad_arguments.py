"""Wrong argument types for every function, constructor and property of both
modules. Each case must raise the documented exception or be accepted as
documented, and none may take the interpreter down.

The whole table runs in one child interpreter (cwd: a temp dir, logging on),
which reports each case to a file as soon as it has run: a crash fails every
case that did not report and names the one that was running."""

import json
import math
import os
import struct
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.emulated


class FailingFloat:
    """A number-like object whose conversion raises."""

    def __float__(self):
        raise ValueError("no float for you")


BAD_VALUES = {
    "None": None,
    "str": "1.5",
    "bytes": b"1.5",
    "bytearray": bytearray(b"1.5"),
    "list": [1.5],
    "dict": {},
    "nan": math.nan,
    "inf": math.inf,
    "huge_int": 10**100,
    "overflow_int": 10**400,
    "failing_float": FailingFloat(),
    "lone_surrogate": "\ud800",
}

# Which of BAD_VALUES each parameter kind accepts; every other value must be
# refused with TypeError.
#   float: any real number (int included); an int too big for a double is refused
#   bool: None is False, numbers by truth value; other objects refused
#   str: str as UTF-8 (a lone surrogate cannot be encoded), bytes and bytearray
#   text: str only (one that cannot be encoded is logged with the offending
#   characters escaped), and None arrives as an absent text
ACCEPTS = {
    "float": {"nan", "inf", "huge_int"},
    "bool": {"None", "nan", "inf", "huge_int", "overflow_int"},
    "str": {"str", "bytes", "bytearray"},
    "text": {"None", "str", "lone_surrogate"},
    "level": set(),
    "caltype": set(),
    "int32": set(),
    "object": set(),
    "optional_object": {"None"},
    # numpy turns the value into an array first: a bytearray is a sequence of
    # three small ints there.
    "vector3": {"bytearray"},
}


class Case:
    def __init__(self, case_id, needs, run, expected):
        self.id = case_id
        self.needs = needs  # dotted attribute path that must exist
        self.run = run  # run(mods) -> None; raises on refusal
        self.expected = expected  # "ok" or an exception class name


def _resolve(mods, path):
    obj = mods
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def _expected(kind, value_name):
    return "ok" if value_name in ACCEPTS[kind] else "TypeError"


def _same_number(got, value, single=False):
    want = float(value)
    if single and math.isfinite(want):
        try:
            want = struct.unpack("f", struct.pack("f", want))[0]
        except OverflowError:  # beyond the 32-bit range: rounds to infinity
            want = math.copysign(math.inf, want)
    return (math.isnan(got) and math.isnan(want)) or got == want


def _call_cases(target, params, good):
    """One case per (parameter, bad value, call form): the other parameters
    stay good. Keyword and positional calls both, since some functions serve
    the positional call on a path of their own."""
    cases = []
    names = [name for name, _ in params]
    for name, kind in params:
        for value_name, value in BAD_VALUES.items():
            for positional in (False, True):

                def run(mods, name=name, value=value, positional=positional):
                    kwargs = dict(good(mods))
                    kwargs[name] = value
                    if positional:
                        _resolve(mods, target)(*[kwargs[n] for n in names])
                    else:
                        _resolve(mods, target)(**kwargs)

                form = "positional " if positional else ""
                cases.append(
                    Case(f"{target}({form}{name}={value_name})", target, run, _expected(kind, value_name))
                )
    return cases


def _property_cases(cls, attr, kind, make=None, check=None):
    cases = []
    for value_name, value in BAD_VALUES.items():

        def run(mods, value=value):
            obj = make(mods) if make else _resolve(mods, cls)()
            setattr(obj, attr, value)
            got = getattr(obj, attr)
            repr(obj)  # the text form copes with nan, inf and huge values
            if check:
                check(mods, got, value)

        cases.append(Case(f"{cls}.{attr}={value_name}", cls, run, _expected(kind, value_name)))
    return cases


def _float_readback(mods, got, value):
    assert isinstance(got, float) and _same_number(got, value), got


def _float32_readback(mods, got, value):
    assert isinstance(got, float) and _same_number(got, value, single=True), got


def _reads_none(mods, got, value):
    assert got is None, got


def _no_good(mods):
    return {}


def _level_info(mods):
    return mods.foundation.Level.info


def _ir(mods):
    return mods.trimvault.IR_SENSOR


def _build_cases():
    cases = []
    fl = "float"

    # PID: configuration, controller
    pid_fields = [
        "kp",
        "ki",
        "kd",
        "integral_max",
        "integral_deadband",
        "derivative_lpf_alpha",
        "output_min",
        "output_max",
    ]
    cases += _call_cases(
        "foundation.PidConfig", [(f, fl) for f in pid_fields], lambda mods: {f: 0.5 for f in pid_fields}
    )
    for f in pid_fields:
        cases += _property_cases("foundation.PidConfig", f, fl, check=_float_readback)
    cases += _call_cases("foundation.PidController", [("config", "object")], _no_good)

    def controller(mods):
        return mods.foundation.PidController()

    for method, params in [("update", ["error", "dt"]), ("set_gains", ["kp", "ki", "kd"])]:
        for name in params:
            for value_name, value in BAD_VALUES.items():
                for positional in (False, True):

                    def run(
                        mods, method=method, params=params, name=name, value=value, positional=positional
                    ):
                        kwargs = {p: 0.5 for p in params}
                        kwargs[name] = value
                        bound = getattr(controller(mods), method)
                        if positional:
                            bound(*[kwargs[p] for p in params])
                        else:
                            bound(**kwargs)

                    form = "positional " if positional else ""
                    cases.append(
                        Case(
                            f"PidController.{method}({form}{name}={value_name})",
                            "foundation.PidController",
                            run,
                            _expected(fl, value_name),
                        )
                    )
    for attr in ["integral", "derivative"]:
        cases.append(
            Case(
                f"PidController.{attr} is read-only",
                "foundation.PidController",
                lambda mods, attr=attr: setattr(controller(mods), attr, 1.0),
                "AttributeError",
            )
        )

    # Gains, feedforward, motor calibration
    for cls, fields in [
        ("PidGains", ["kp", "ki", "kd"]),
        ("Feedforward", ["kS", "kV", "kA"]),
        ("ChassisVelocity", ["vx", "vy", "wz"]),
    ]:
        target = f"foundation.{cls}"
        cases += _call_cases(
            target, [(f, fl) for f in fields], lambda mods, fields=fields: {f: 0.5 for f in fields}
        )
        for f in fields:
            cases += _property_cases(target, f, fl, check=_float_readback)
    cases += _call_cases(
        "foundation.MotorCalibration",
        [("ticks_to_rad", fl), ("vel_lpf_alpha", fl), ("pid", "optional_object")],
        lambda mods: {"ticks_to_rad": 0.001, "vel_lpf_alpha": 0.5, "pid": mods.foundation.PidGains()},
    )
    for f in ["ticks_to_rad", "vel_lpf_alpha"]:
        cases += _property_cases("foundation.MotorCalibration", f, fl, check=_float_readback)
    cases += _property_cases("foundation.MotorCalibration", "pid", "optional_object", check=_reads_none)
    cases.append(
        Case(
            "MotorCalibration.pid=Feedforward",
            "foundation.MotorCalibration",
            lambda mods: setattr(mods.foundation.MotorCalibration(), "pid", mods.foundation.Feedforward()),
            "TypeError",
        )
    )
    cases += _call_cases("foundation.FeedforwardController", [("config", "object")], _no_good)
    cases.append(
        Case(
            "FeedforwardController(config=PidConfig)",
            "foundation.FeedforwardController",
            lambda mods: mods.foundation.FeedforwardController(mods.foundation.PidConfig()),
            "TypeError",
        )
    )
    cases += _property_cases("foundation.FeedforwardController", "config", "object")

    def calculate(mods, **kwargs):
        return mods.foundation.FeedforwardController(mods.foundation.Feedforward(0.1, 2.0, 0.5)).calculate(
            **kwargs
        )

    for name in ["velocity", "acceleration"]:
        for value_name, value in BAD_VALUES.items():

            def run(mods, name=name, value=value):
                kwargs = {"velocity": 1.0, "acceleration": 0.0}
                kwargs[name] = value
                calculate(mods, **kwargs)

            cases.append(
                Case(
                    f"FeedforwardController.calculate({name}={value_name})",
                    "foundation.FeedforwardController",
                    run,
                    _expected(fl, value_name),
                )
            )

    # Pose
    cases += _property_cases("foundation.Pose", "heading", fl, check=_float32_readback)
    cases += _property_cases("foundation.Pose", "position", "vector3")
    position_values = {
        "nan_inf_huge": ([math.nan, math.inf, 1e100], "ok"),
        "ints": ([1, 2, 10**100], "ok"),
        "column": ([[1.0], [2.0], [3.0]], "ok"),
        "row": ([[1.0, 2.0, 3.0]], "TypeError"),
        "four": ([1.0, 2.0, 3.0, 4.0], "TypeError"),
        "empty": ([], "TypeError"),
        "three_d": ([[[1.0], [2.0], [3.0]]], "TypeError"),
        "one_word": ([1.0, 2.0, "x"], "TypeError"),
        # numpy's float conversion reads None as NaN.
        "none_inside": ([1.0, None, 3.0], "ok"),
        "overflow_int_inside": ([1.0, 10**400, 3.0], "TypeError"),
        "failing_float_inside": ([1.0, FailingFloat(), 3.0], "TypeError"),
        "ragged": ([[1.0], [2.0, 3.0], [4.0]], "TypeError"),
    }
    for value_name, (value, expected) in position_values.items():

        def run(mods, value=value):
            pose = mods.foundation.Pose()
            pose.position = value
            flat = mods.numpy.asarray(value, dtype=mods.numpy.float32).reshape(3)
            assert mods.numpy.array_equal(pose.position, flat, equal_nan=True), pose.position

        cases.append(Case(f"Pose.position={value_name}", "foundation.Pose", run, expected))
    cases.append(
        Case(
            "Pose.position view is read-only",
            "foundation.Pose",
            lambda mods: mods.foundation.Pose().position.__setitem__(0, 1.0),
            "ValueError",
        )
    )

    # Speed mode
    for value_name, value in BAD_VALUES.items():

        def run(mods, value=value):
            mods.foundation.set_speed_mode_enabled(False)
            mods.foundation.set_speed_mode_enabled(enabled=value)
            assert mods.foundation.is_speed_mode_enabled() is bool(value)

        cases.append(
            Case(
                f"set_speed_mode_enabled({value_name})",
                "foundation.set_speed_mode_enabled",
                run,
                _expected("bool", value_name),
            )
        )

    # Logging
    cases += _call_cases("foundation.Level", [("value", "int32")], _no_good)
    for value_name, value in {"int_2": 2, "True": True}.items():
        cases.append(
            Case(
                f"set_global_level({value_name})",
                "foundation.set_global_level",
                lambda mods, value=value: mods.foundation.set_global_level(value),
                "TypeError",
            )
        )
    level_functions = [
        ("set_global_level", [("level", "level")], lambda mods: {}),
        (
            "set_file_level",
            [("filename", "str"), ("level", "level")],
            lambda mods: {"filename": "drive.py", "level": _level_info(mods)},
        ),
        ("clear_file_level", [("filename", "str")], lambda mods: {"filename": "drive.py"}),
        (
            "set_package_level",
            [("package", "str"), ("level", "level")],
            lambda mods: {"package": "oxlet/step", "level": _level_info(mods)},
        ),
        ("clear_package_level", [("package", "str")], lambda mods: {"package": "oxlet/step"}),
        ("debug", [("message", "text")], lambda mods: {}),
        ("info", [("message", "text")], lambda mods: {}),
        ("warn", [("message", "text")], lambda mods: {}),
        ("error", [("message", "text")], lambda mods: {}),
        (
            "_log_filtered",
            [("level", "level"), ("filepath", "text"), ("message", "text")],
            lambda mods: {
                "level": mods.foundation.Level.critical,
                "filepath": "/src/oxlet/step/drive.py",
                "message": "m",
            },
        ),
    ]
    for name, params, good in level_functions:
        cases += _call_cases(f"foundation.{name}", params, good)
    for value in [-1, 7, 2**31 - 1, -(2**31)]:
        cases.append(
            Case(
                f"_log_filtered(Level({value}))",
                "foundation._log_filtered",
                lambda mods, value=value: mods.foundation._log_filtered(
                    mods.foundation.Level(value), "/a/b.py", "m"
                ),
                "ok",
            )
        )

    # Functions without parameters refuse an argument.
    for target in [
        "foundation.initialize_logging",
        "foundation.shutdown_logging",
        "foundation.initialize_timer",
        "foundation.clear_filters",
        "foundation.is_speed_mode_enabled",
    ]:
        cases.append(
            Case(
                f"{target}(None)",
                target,
                lambda mods, target=target: _resolve(mods, target)(None),
                "TypeError",
            )
        )
    cases.append(
        Case(
            "PidController.reset(None)",
            "foundation.PidController",
            lambda mods: controller(mods).reset(None),
            "TypeError",
        )
    )

    # Calibration vault
    cases += _call_cases("trimvault.CalibrationType", [("value", "int32")], _no_good)
    cases += _call_cases(
        "trimvault.store_readings",
        [("type", "caltype"), ("whiteThreshold", fl), ("blackThreshold", fl), ("set_name", "str")],
        lambda mods: {"type": _ir(mods), "whiteThreshold": 0.8, "blackThreshold": 0.2, "set_name": "default"},
    )
    for name in ["get_readings", "has_readings"]:
        cases += _call_cases(
            f"trimvault.{name}",
            [("type", "caltype"), ("set_name", "str")],
            lambda mods: {"type": _ir(mods), "set_name": "default"},
        )
    cases += _call_cases("trimvault.get_set_names", [("type", "caltype")], lambda mods: {})
    for name in ["get_readings", "has_readings", "get_set_names"]:
        cases.append(
            Case(
                f"trimvault.{name}(type=0)",
                f"trimvault.{name}",
                lambda mods, name=name: getattr(mods.trimvault, name)(0),
                "TypeError",
            )
        )
        cases.append(
            Case(
                f"trimvault.{name}(type=foundation.Level.info)",
                f"trimvault.{name}",
                lambda mods, name=name: getattr(mods.trimvault, name)(mods.foundation.Level.info),
                "TypeError",
            )
        )
    for value in [-1, 7, 2**31 - 1, -(2**31)]:

        def run(mods, value=value):
            kind = mods.trimvault.CalibrationType(value)
            mods.trimvault.store_readings(kind, 0.5, 0.25, "odd")
            assert mods.trimvault.get_readings(kind, "odd") == [0.5, 0.25]

        cases.append(Case(f"trimvault with CalibrationType({value})", "trimvault.store_readings", run, "ok"))
    # Set names that mean something to YAML or are not printable: each is
    # stored under exactly its own name and reads back.
    odd_names = [
        "",
        "a\x00b",
        "line\nbreak",
        "colon: x",
        "- dash",
        "# hash",
        " lead",
        "trail ",
        "~",
        "null",
        "true",
        "1.5",
        "1e3",
        "ünïcödé",
        "\u2028",
        "tab\there",
        'quote"s',
        "'single",
        "&anchor",
        "*alias",
        "!tag",
        "%dir",
        "{brace}",
        "[list]",
        "? q",
        "|pipe",
        ">fold",
        "---",
        "...",
        "<<",
        "\ufeffbom",
        "\x01ctl",
        "a\rb",
        "x" * 5000,
    ]
    for index, name in enumerate(odd_names):

        def run(mods, index=index, name=name):
            t = mods.trimvault
            kind = t.CalibrationType(1)
            t.store_readings(kind, index + 0.5, -index, name)
            assert t.get_readings(kind, name) == [index + 0.5, -index]
            assert name in t.get_set_names(kind)

        cases.append(Case(f"trimvault set name {name[:12]!r}", "trimvault.store_readings", run, "ok"))
    # A name that is not UTF-8 cannot be written into YAML, a Unicode text:
    # the store refuses it and the file stays as it was, instead of storing
    # the readings under a name no other reader takes.
    for raw in [b"\xff", b"\xed\xa0\x80", bytearray(b"\x80abc"), b"\x07\xff", b"a\xffb\n", b'"\xc3']:

        def run(mods, raw=raw):
            t = mods.trimvault
            kind = t.CalibrationType(9)
            t.store_readings(kind, 0.5, 0.25, "kept")
            before = open("vantor.calibration.yml", "rb").read()
            try:
                t.store_readings(kind, 0.75, 0.125, raw)
            finally:
                assert open("vantor.calibration.yml", "rb").read() == before

        cases.append(
            Case(
                f"trimvault set name {bytes(raw)!r} not UTF-8",
                "trimvault.store_readings",
                run,
                "RuntimeError",
            )
        )
    return cases


CASES = _build_cases()
assert len({c.id for c in CASES}) == len(CASES), "case ids must be unique"


def _worker(results_path):
    """Runs every case in this interpreter, reporting each as it finishes."""
    import types

    mods = types.SimpleNamespace()
    for name in ["foundation", "trimvault", "numpy"]:
        try:
            setattr(mods, name, __import__(name))
        except ImportError:
            pass
    logging_on = hasattr(getattr(mods, "foundation", None), "initialize_logging")
    if logging_on:
        mods.foundation.initialize_logging()
    with open(results_path, "w") as out:
        for case in CASES:
            out.write(json.dumps({"id": case.id, "outcome": "running"}) + "\n")
            out.flush()
            try:
                _resolve(mods, case.needs)
            except AttributeError:
                outcome = "missing"
            else:
                try:
                    case.run(mods)
                    outcome = "ok"
                except BaseException as exc:  # noqa: BLE001 - the class is the result
                    outcome = type(exc).__name__
                    if outcome not in ("TypeError", case.expected):
                        outcome += f": {exc}"
            out.write(json.dumps({"id": case.id, "outcome": outcome}) + "\n")
            out.flush()
    if logging_on:
        mods.foundation.shutdown_logging()


@pytest.fixture(scope="module")
def outcomes(fresh_python, tmp_path_factory):
    work = tmp_path_factory.mktemp("bad_arguments")
    results = work / "results.jsonl"
    proc = fresh_python.run(Path(os.path.abspath(__file__)), str(results), cwd=work, timeout=300, check=False)
    found = {}
    last = None
    for line in results.read_text().splitlines() if results.exists() else []:
        record = json.loads(line)
        found[record["id"]] = record["outcome"]
        last = record
    crashed = None
    if proc.returncode != 0:
        crashed = (
            f"child exited with {proc.returncode} while running "
            f"{last['id'] if last else '?'}\n{proc.stderr[-4000:]}"
        )
    return found, crashed


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_bad_argument(case, outcomes):
    found, crashed = outcomes
    outcome = found.get(case.id)
    if outcome == "missing":
        pytest.skip(f"{case.needs} is not built yet")
    if outcome in (None, "running"):
        pytest.fail(crashed or "case never ran")
    assert outcome == case.expected


def test_child_interpreter_survived_the_table(outcomes):
    found, crashed = outcomes
    assert crashed is None, crashed
    assert len(found) == len(CASES)


def test_table_covers_every_function_class_and_property():
    """A function or property added later must get its rows in the table."""
    ids = " ".join(case.id for case in CASES)
    uncovered = []
    for module_name in ["foundation", "trimvault"]:
        module = pytest.importorskip(module_name)
        for name in dir(module):
            obj = getattr(module, name)
            if name.startswith("__") or not callable(obj):
                continue
            if name not in ids:
                uncovered.append(f"{module_name}.{name}")
            if not isinstance(obj, type) or hasattr(obj, "__members__"):
                continue  # enumerations: only their constructor takes arguments
            for attr in vars(obj):
                if not attr.startswith("_") and not any(
                    form in ids
                    for form in (f"{name}.{attr}", f"{name}({attr}=", f"{name}(positional {attr}=")
                ):
                    uncovered.append(f"{module_name}.{name}.{attr}")
    assert uncovered == []


if __name__ == "__main__":
    _worker(sys.argv[1])
