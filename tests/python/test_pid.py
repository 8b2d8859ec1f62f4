import math

import pytest

from foundation import PidConfig, PidController

pytestmark = pytest.mark.emulated

DEFAULT_TEXT = (
    "PidConfig(kp=1, ki=0, kd=0, integral_max=10, integral_deadband=0.01, "
    "derivative_lpf_alpha=0.1, output_min=-10, output_max=10)"
)


def test_default_config_text_form():
    config = PidConfig()
    assert repr(config) == DEFAULT_TEXT
    assert str(config) == DEFAULT_TEXT


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1"),
        (0.01, "0.01"),
        (-10.0, "-10"),
        (2 * math.pi / 1440, "0.00436332"),
        (1e-7, "1e-07"),
        (1234567.0, "1.23457e+06"),
        (100000.0, "100000"),
        (-0.0, "-0"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (0.0001, "0.0001"),
        (123456.5, "123456"),
    ],
)
def test_number_format(value, text):
    assert repr(PidConfig(output_max=value)).endswith(f", output_max={text})")


def test_controller_signature_shows_default_config():
    doc = PidController.__init__.__doc__
    assert doc.startswith(
        f"__init__(self: foundation.PidController, config: foundation.PidConfig = {DEFAULT_TEXT}) -> None"
    )


def test_config_keyword_construction_and_fields():
    config = PidConfig(ki=0.5)
    assert repr(config) == DEFAULT_TEXT.replace("ki=0", "ki=0.5")
    config = PidConfig(1, 2, 3, 4, 5, 6, 7, 8)
    assert [
        config.kp,
        config.ki,
        config.kd,
        config.integral_max,
        config.integral_deadband,
        config.derivative_lpf_alpha,
        config.output_min,
        config.output_max,
    ] == [1, 2, 3, 4, 5, 6, 7, 8]
    config.integral_deadband = float("nan")
    assert math.isnan(config.integral_deadband)
    assert "integral_deadband=nan" in repr(config)


def test_worked_sequence():
    pid = PidController(PidConfig(kp=1.0, ki=0.5, kd=0.2))
    for error, dt, out, integral, derivative in [
        (1.0, 0.1, 1.05, 0.1, 0.0),
        (0.5, 0.1, 0.475, 0.15, -0.5),
        (0.5, 0.0, 0.0, 0.15, -0.5),
        (0.005, 0.1, -0.109, 0.15, -0.945),
    ]:
        assert pid.update(error, dt) == pytest.approx(out, abs=1e-12)
        assert pid.integral == pytest.approx(integral, abs=1e-12)
        assert pid.derivative == pytest.approx(derivative, abs=1e-12)
    pid.set_gains(kp=0.0, ki=1.0, kd=0.0)
    assert pid.update(0.0, 0.1) == pytest.approx(0.15)
    pid.reset()
    assert (pid.integral, pid.derivative) == (0.0, 0.0)
    assert pid.update(error=1.0, dt=1.0) == 1.0  # reset keeps the new gains: ki * integral


def test_default_controllers_are_independent():
    a, b = PidController(), PidController()
    assert a.integral == 0.0
    assert a.update(2.0, 0.1) == 2.0
    assert a.update(12.0, 0.1) == 10.0
    assert a.integral != 0.0
    assert b.integral == 0.0


def test_config_is_copied_into_controller():
    config = PidConfig(kp=2.0)
    pid = PidController(config=config)
    config.kp = 100.0
    assert pid.update(1.0, 0.1) == 2.0


class Number:
    def __float__(self):
        return 3.0


class Index:
    def __index__(self):
        return 4


@pytest.mark.parametrize("value, expected", [(2, 2.0), (True, 1.0), (Number(), 3.0), (Index(), 4.0)])
def test_float_arguments_accept_real_numbers(value, expected):
    pid = PidController(PidConfig(output_max=100.0))
    assert pid.update(value, 1) == expected
    assert PidConfig(kp=value).kp == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: PidController().update("1", 0.1),
        lambda: PidController().update(None, 0.1),
        lambda: PidController().update(1.0),
        lambda: PidController(None),
        lambda: PidController(config=3),
        lambda: PidConfig(kp="1"),
        lambda: PidController().set_gains(1.0, 2.0),
    ],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


def test_attributes_are_fixed():
    pid = PidController()
    with pytest.raises(AttributeError):
        pid.integral = 1.0
    with pytest.raises(AttributeError):
        pid.derivative = 1.0
    with pytest.raises(AttributeError):
        pid.config = PidConfig()
    with pytest.raises(AttributeError):
        PidConfig().kq = 1.0


def test_no_value_comparison():
    assert PidConfig() != PidConfig()
    config = PidConfig()
    assert config == config


def test_update_same_through_every_call_form():
    # Two floats take the direct path; keywords, ints and subclasses go through
    # the generic binding. All must run the same controller state.
    class Tuned(PidController):
        pass

    results = []
    for pid, call in [
        (PidController(PidConfig(kp=1.0, ki=0.5, kd=0.2)), lambda p, e: p.update(e, 0.1)),
        (PidController(PidConfig(kp=1.0, ki=0.5, kd=0.2)), lambda p, e: p.update(error=e, dt=0.1)),
        (Tuned(PidConfig(kp=1.0, ki=0.5, kd=0.2)), lambda p, e: p.update(e, 0.1)),
    ]:
        results.append([call(pid, e) for e in (1.0, 0.5, 0.005)] + [pid.integral, pid.derivative])
    assert results[0] == results[1] == results[2]
    assert results[0][:3] == pytest.approx([1.05, 0.475, -0.109])


def test_update_signature():
    assert PidController.update.__doc__.startswith(
        "update(self: foundation.PidController, error: float, dt: float) -> float"
    )
    with pytest.raises(TypeError, match=r"\(self: foundation.PidController, error: float, dt: float\)"):
        PidController().update(1.0, 0.1, 3.0)
    with pytest.raises(TypeError):
        PidController.update(PidConfig(), 1.0, 0.1)
