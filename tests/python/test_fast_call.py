"""The functions and properties served without pybind11's dispatcher behave
exactly as the pybind11 functions they stand in front of: same results, same
conversions, same exceptions with the same texts, for every call form.

The pybind11 function is `__self__` of a fast module function and of a fast
property's getter and setter; methods are compared through the conversions
of pybind11's own property setters and the messages pybind11 writes.

modules/oxlet-foundation/bindings/fast_call.hpp lists what the fast entries
rely on inside pybind11: run this file whenever pybind11 changes."""

import fractions
import math
import re
import sys
from decimal import Decimal

import numpy as np
import pytest

import foundation as f
from foundation import Level

pytestmark = pytest.mark.emulated


def value_id(value) -> str:
    """repr without an object's address: the same id in every pytest worker."""
    return re.sub(r" at 0x[0-9a-f]+", "", repr(value))


class Number:
    def __float__(self):
        return 0.75


class Index:
    def __index__(self):
        return 3


class FailingFloat:
    def __float__(self):
        raise ValueError("no float")


class Truthy:
    def __bool__(self):
        return True


class FailingBool:
    def __bool__(self):
        raise ValueError("no bool")


class FloatSubclass(float):
    def __float__(self):  # ignored for float subclasses, by pybind11 and here
        return 99.0


# Values for a float parameter: everything pybind11 accepts, and what it refuses.
FLOAT_VALUES = [
    0.3,
    -0.0,
    math.inf,
    math.nan,
    2,
    True,
    10**100,
    np.float64(0.3),
    np.float32(0.3),
    np.int64(-4),
    np.bool_(True),
    Number(),
    Index(),
    fractions.Fraction(1, 3),
    Decimal("0.1"),
    FloatSubclass(0.5),
    10**400,
    "0.3",
    None,
    b"1",
    [1.0],
    FailingFloat(),
    object(),
]


def outcome(call, *args, **kwargs):
    """The result of a call, or its exception's class and text."""
    try:
        result = call(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return type(e).__name__, str(e)
    if isinstance(result, float) and math.isnan(result):
        return "nan"
    return result


def pybind11_double(value):
    """What pybind11's double conversion makes of `value` (through a pybind11
    property setter), or its TypeError text."""
    config = f.PidConfig()
    setter = f.PidConfig.__dict__["kp"].fset.__self__
    try:
        setter(config, value)
    except TypeError:
        return None
    return config.kp


@pytest.mark.parametrize("value", FLOAT_VALUES, ids=value_id)
def test_property_accessors_match_pybind11(value):
    cases = [
        (cls, name)
        for cls, names in [
            (
                f.PidConfig,
                [
                    "kp",
                    "ki",
                    "kd",
                    "integral_max",
                    "integral_deadband",
                    "derivative_lpf_alpha",
                    "output_min",
                    "output_max",
                ],
            ),
            (f.PidGains, ["kp", "ki", "kd"]),
            (f.Feedforward, ["kS", "kV", "kA"]),
            (f.MotorCalibration, ["ticks_to_rad", "vel_lpf_alpha"]),
            (f.ChassisVelocity, ["vx", "vy", "wz"]),
            (f.Pose, ["heading"]),
        ]
        for name in names
    ]
    for cls, name in cases:
        prop = cls.__dict__[name]
        fast, reference = cls(), cls()
        assert outcome(setattr, fast, name, value) == outcome(prop.fset.__self__, reference, value)
        assert outcome(getattr, fast, name) == outcome(prop.fget.__self__, reference)
        assert prop.fget.__doc__ == prop.fget.__self__.__doc__
        assert prop.fset.__doc__ == prop.fset.__self__.__doc__


def test_accessors_refuse_other_objects_as_pybind11_does():
    for cls, name in [(f.PidConfig, "kp"), (f.Pose, "heading"), (f.PidController, "integral")]:
        prop = cls.__dict__[name]
        for obj in [f.PidGains(), None, 1.0]:
            assert outcome(prop.fget, obj) == outcome(prop.fget.__self__, obj)
            if prop.fset is not None:
                assert outcome(prop.fset, obj, 1.0) == outcome(prop.fset.__self__, obj, 1.0)
    # pybind11's own getter once read through the null pointer None became.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f.PidController.__dict__["integral"].fget.__self__(None)
    with pytest.raises(AttributeError, match="has no setter"):
        f.PidController().integral = 1.0
    with pytest.raises(AttributeError, match="has no deleter"):
        del f.PidConfig().kp


def _incompatible(name, signature):
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {signature}"
    )


UPDATE_SIGNATURE = "(self: foundation.PidController, error: float, dt: float) -> float"


@pytest.mark.parametrize("value", FLOAT_VALUES, ids=value_id)
def test_update_converts_as_pybind11(value):
    config = f.PidConfig(kp=1.0, ki=0.5, kd=0.2)
    converted = pybind11_double(value)
    runtime_name = "".join(["err", "or"])  # a keyword that is not interned
    forms = [
        (lambda p: p.update(value, 0.1), (value, 0.1)),
        (lambda p: p.update(error=value, dt=0.1), (value, 0.1)),
        (lambda p: p.update(0.1, dt=value), (0.1, value)),
        (lambda p: p.update(dt=value, error=0.1), (0.1, value)),
        (lambda p: p.update(**{runtime_name: value, "dt": 0.1}), (value, 0.1)),
    ]
    for form, args in forms:
        pid, reference = f.PidController(config), f.PidController(config)
        for _ in range(2):
            got = outcome(form, pid)
            if converted is None:
                assert got[0] == "TypeError" and got[1].startswith(_incompatible("update", UPDATE_SIGNATURE))
            else:
                assert got == outcome(reference.update, *(converted if a is value else a for a in args))
        assert outcome(lambda p=pid: p.integral) == outcome(lambda r=reference: r.integral)
        assert outcome(lambda p=pid: p.derivative) == outcome(lambda r=reference: r.derivative)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.update(1.0), _incompatible("update", UPDATE_SIGNATURE)),
        (lambda p: p.update(1.0, 0.1, 3.0), _incompatible("update", UPDATE_SIGNATURE)),
        (lambda p: p.update(1.0, error=0.1), _incompatible("update", UPDATE_SIGNATURE)),
        (lambda p: p.update(error=1.0), _incompatible("update", UPDATE_SIGNATURE)),
        (lambda p: p.update(error=1.0, dt=0.1, extra=1), _incompatible("update", UPDATE_SIGNATURE)),
        (lambda p: p.update(1.0, **{"d" + "t": 0.1, "x": 2}), _incompatible("update", UPDATE_SIGNATURE)),
    ],
)
def test_update_refusals_are_pybind11s(call, message):
    with pytest.raises(TypeError) as info:
        call(f.PidController())
    assert str(info.value).startswith(message)
    assert "Invoked with: <foundation.PidController object at" in str(info.value)


def test_update_on_subclass():
    class Tuned(f.PidController):
        pass

    a, b = Tuned(f.PidConfig(ki=0.5)), f.PidController(f.PidConfig(ki=0.5))
    assert [a.update(e, 0.1) for e in (1, 0.5)] == [b.update(e, 0.1) for e in (1, 0.5)]
    assert a.integral == b.integral


CALCULATE_SIGNATURE = (
    "(self: foundation.FeedforwardController, velocity: float, acceleration: float = 0.0) -> float"
)


@pytest.mark.parametrize("value", FLOAT_VALUES, ids=value_id)
def test_calculate_converts_as_pybind11(value):
    ff = f.FeedforwardController(f.Feedforward(0.1, 2.0, 0.5))
    converted = pybind11_double(value)
    forms = [
        (lambda: ff.calculate(value), (value, 0.0)),
        (lambda: ff.calculate(value, 0.5), (value, 0.5)),
        (lambda: ff.calculate(1.0, value), (1.0, value)),
        (lambda: ff.calculate(1.0, acceleration=value), (1.0, value)),
        (lambda: ff.calculate(velocity=value), (value, 0.0)),
        (lambda: ff.calculate(acceleration=0.5, velocity=value), (value, 0.5)),
    ]
    for form, (velocity, acceleration) in forms:
        got = outcome(form)
        if converted is None:
            assert got[0] == "TypeError" and got[1].startswith(
                _incompatible("calculate", CALCULATE_SIGNATURE)
            )
        else:
            velocity = converted if velocity is value else velocity
            acceleration = converted if acceleration is value else acceleration
            assert got == outcome(ff.calculate, float(velocity), float(acceleration))


@pytest.mark.parametrize(
    "call",
    [
        lambda ff: ff.calculate(),
        lambda ff: ff.calculate(1.0, 2.0, 3.0),
        lambda ff: ff.calculate(acceleration=1.0),
        lambda ff: ff.calculate(1.0, velocity=1.0),
        lambda ff: ff.calculate(1.0, accel=1.0),
    ],
)
def test_calculate_refusals_are_pybind11s(call):
    with pytest.raises(TypeError) as info:
        call(f.FeedforwardController())
    assert str(info.value).startswith(_incompatible("calculate", CALCULATE_SIGNATURE))


def _same_as_pybind11(function, *args, **kwargs):
    assert outcome(function, *args, **kwargs) == outcome(function.__self__, *args, **kwargs)


@pytest.mark.parametrize(
    "value",
    [
        True,
        False,
        None,
        0,
        2,
        0.0,
        math.nan,
        np.bool_(True),
        np.bool_(False),
        np.int64(0),
        np.float64(0.5),
        Truthy(),
        FailingBool(),
        "yes",
        [],
        b"",
        object(),
    ],
    ids=value_id,
)
def test_speed_mode_functions_match_pybind11(value):
    for args, kwargs in [((value,), {}), ((), {"enabled": value})]:
        f.set_speed_mode_enabled(True)
        fast = (outcome(f.set_speed_mode_enabled, *args, **kwargs), f.is_speed_mode_enabled())
        f.set_speed_mode_enabled(True)
        reference = (
            outcome(f.set_speed_mode_enabled.__self__, *args, **kwargs),
            f.is_speed_mode_enabled.__self__(),
        )
        assert fast == reference
    for bad in [((), {}), ((True, True), {}), ((), {"flag": True}), ((True,), {"enabled": True})]:
        _same_as_pybind11(f.set_speed_mode_enabled, *bad[0], **bad[1])
    _same_as_pybind11(f.is_speed_mode_enabled, None)
    _same_as_pybind11(f.is_speed_mode_enabled, enabled=True)
    f.set_speed_mode_enabled(False)


# Logging is never initialised in this process: the direct functions raise
# and _log_filtered returns None, on both paths.
LOG_CALLS = [
    ("_log_filtered", (Level.debug, "/a/b.py", "m"), {}),
    ("_log_filtered", (Level(1), "/a/b.py", "m"), {}),
    ("_log_filtered", (Level(9), None, None), {}),
    ("_log_filtered", (), {"level": Level.info, "filepath": "/a/b.py", "message": "m"}),
    ("_log_filtered", (Level.info,), {"message": "m", "filepath": "/a/b.py"}),
    ("_log_filtered", (Level.info, "\udcff.py", "\ud800"), {}),
    ("_log_filtered", (1, "/a/b.py", "m"), {}),
    ("_log_filtered", (Level.info, b"/a/b.py", "m"), {}),
    ("_log_filtered", (Level.info, "/a/b.py", 3), {}),
    ("_log_filtered", (Level.info, "/a/b.py"), {}),
    ("_log_filtered", (Level.info, "/a/b.py", "m"), {"message": "m"}),
    ("_log_filtered", (), {"level": Level.info, "filepath": "/a/b.py", "text": "m"}),
    ("info", ("m",), {}),
    ("info", (), {"message": "m"}),
    ("info", ("\udcff",), {}),
    ("info", (None,), {}),
    ("info", (b"m",), {}),
    ("info", (), {}),
    ("debug", ("a", "b"), {}),
    ("warn", (), {"text": "a"}),
    ("error", (3,), {}),
]


@pytest.mark.parametrize("name, args, kwargs", LOG_CALLS, ids=lambda x: value_id(x)[:40])
def test_log_functions_match_pybind11(name, args, kwargs):
    _same_as_pybind11(getattr(f, name), *args, **kwargs)


def test_signatures_and_docstrings_are_pybind11s():
    for function in [
        f._log_filtered,
        f.debug,
        f.info,
        f.warn,
        f.error,
        f.is_speed_mode_enabled,
        f.set_speed_mode_enabled,
    ]:
        assert function.__doc__ == function.__self__.__doc__
        assert function.__name__ == function.__self__.__name__
        assert function.__text_signature__ is None and function.__module__ == "foundation"
    assert f.PidController.update.__doc__.startswith("update" + UPDATE_SIGNATURE)
    assert f.FeedforwardController.calculate.__doc__.startswith("calculate" + CALCULATE_SIGNATURE)
    assert f.PidController.update.__text_signature__ is None


def test_derivative_decays_to_exactly_zero():
    pid = f.PidController(f.PidConfig(kd=0.2))
    pid.update(0.0, 0.01)
    pid.update(1.0, 0.01)
    for _ in range(10000):
        pid.update(1.0, 0.01)
        d = pid.derivative
        assert d == 0.0 or abs(d) >= sys.float_info.min, d
    assert pid.derivative == 0.0


def test_text_that_is_not_utf8_is_logged_escaped(fresh_python):
    done = fresh_python.run("""
        import foundation as f
        from foundation import Level
        f.initialize_logging()
        f._log_filtered(Level.info, "\\udcff-file.py", "filtered \\ud800 message")
        f._log_filtered.__self__(Level.info, "x\\udcfe.py", "pybind11 \\udfff")
        f.info("direct \\udcff")
        f.info.__self__("direct pybind11 \\ud83d")
        f.warn("\\U0001F600 intact, \\ud83d\\ude00 two lone halves")
        for call in (lambda: f.info(b"bytes"), lambda: f._log_filtered(Level.info, b"/a.py", "m")):
            try:
                call()
                raise AssertionError("bytes accepted")
            except TypeError:
                pass
        f.shutdown_logging()
    """)
    log = (done.cwd / ".vantor" / "logs" / "oxlet.log").read_text(encoding="utf-8")
    lines = log.splitlines()
    # The escape's backslash counts as a path separator in the source field.
    assert lines[1].endswith("| udcff-file.py" + " " * 17 + " | filtered \\ud800 message")
    assert lines[2].endswith("| x.udcfe.py" + " " * 21 + "| pybind11 \\udfff")
    assert lines[3].endswith("| direct \\udcff")
    assert lines[4].endswith("| direct pybind11 \\ud83d")
    assert lines[5].endswith("| \U0001f600 intact, \\ud83d\\ude00 two lone halves")


def test_log_filtered_filters_and_writes_as_its_pybind11_function(fresh_python):
    done = fresh_python.run("""
        import foundation as f
        from foundation import Level
        f.initialize_logging()
        f.set_file_level("quiet.py", Level.error)
        f.set_package_level("robot/noisy", Level.trace)
        for log in (f._log_filtered, f._log_filtered.__self__):
            f.info("--")
            for level, source, message in [
                (Level.debug, "/robot/step.py", "debug"),
                (Level.info, "/robot/step.py", "info"),
                (Level.warn, "/robot/quiet.py", "warn, quiet file"),
                (Level.critical, "/robot/quiet.py", "critical, quiet file"),
                (Level.trace, "/robot/noisy/drive.py", "trace, noisy package"),
                (Level(9), "/robot/step.py", "Level(9)"),
                (Level.info, None, "no source"),
                (Level.warn, "/robot/step.py", None),
            ]:
                log(level, source, message)
        f.shutdown_logging()
    """)
    lines = (done.cwd / ".vantor" / "logs" / "oxlet.log").read_text(encoding="utf-8").splitlines()
    records = [line.split(" | ", 2)[2] for line in lines]  # level, source, message
    first, second = [i for i, record in enumerate(records) if record.endswith(" | --")]
    fast, pybind11 = records[first + 1 : second], records[second + 1 :]
    assert [record.rsplit(" | ", 1)[1] for record in fast] == [
        "info",
        "critical, quiet file",
        "trace, noisy package",
        "Level(9)",
        "no source",
        "",
    ]
    assert pybind11 == fast


def test_alias_getters_match_pybind11():
    import gc

    for owner, name in [
        (f.FeedforwardController(f.Feedforward(0.1, 2.0, 0.5)), "config"),
        (f.MotorCalibration(0.1, 0.2, f.PidGains(2.0, 0.0, 0.0)), "pid"),
    ]:
        getter = type(owner).__dict__[name].fget
        alias = getattr(owner, name)
        assert getter.__self__(owner) is alias and getattr(owner, name) is alias
        assert repr(alias) == repr(getter.__self__(owner))
        for other in [None, f.PidGains(), 1.0]:
            assert outcome(getter, other) == outcome(getter.__self__, other)
    ff = f.FeedforwardController()
    alias = ff.config
    del ff
    gc.collect()
    alias.kS = 0.5  # the alias keeps its controller alive
    assert repr(alias) == "Feedforward(kS=0.5, kV=0, kA=0)"
    calibration = f.MotorCalibration()
    assert calibration.pid is None is type(calibration).__dict__["pid"].fget.__self__(calibration)


@pytest.mark.parametrize(
    "make_owner, name",
    [
        (lambda: f.FeedforwardController(f.Feedforward(0.1, 2.0, 0.5)), "config"),
        (lambda: f.MotorCalibration(0.1, 0.2, f.PidGains(2.0, 0.0, 0.0)), "pid"),
    ],
)
def test_alias_holds_its_owner_exactly_as_long_as_it_lives(make_owner, name):
    import gc
    import weakref

    owner = make_owner()
    pybind11_getter = type(owner).__dict__[name].fget.__self__
    gone = weakref.ref(owner)
    for _ in range(3):  # a new alias each time, none alive in between
        assert repr(getattr(owner, name)) == repr(pybind11_getter(owner))
    alias = getattr(owner, name)
    assert pybind11_getter(owner) is alias  # registered as pybind11 registers its own
    text = repr(alias)
    del owner
    gc.collect()
    assert gone() is not None and repr(alias) == text
    del alias
    assert gone() is None  # released at once, without a collection
