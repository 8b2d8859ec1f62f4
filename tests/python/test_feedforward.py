import math

import pytest

from foundation import Feedforward, FeedforwardController, MotorCalibration, PidGains

pytestmark = pytest.mark.emulated


@pytest.mark.parametrize(
    "make, text",
    [
        (PidGains, "PidGains(kp=1, ki=0, kd=0)"),
        (lambda: PidGains(1, 2, 3), "PidGains(kp=1, ki=2, kd=3)"),
        (Feedforward, "Feedforward(kS=0, kV=0, kA=0)"),
        (lambda: Feedforward(0.1, -2.0, 0.5), "Feedforward(kS=0.1, kV=-2, kA=0.5)"),
        (MotorCalibration, "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5, pid=None)"),
        (
            lambda: MotorCalibration(0.001, 0.25, PidGains(2.5, 0.1, 0.0)),
            "MotorCalibration(ticks_to_rad=0.001, vel_lpf_alpha=0.25, pid=PidGains(kp=2.5, ki=0.1, kd=0))",
        ),
    ],
)
def test_text_forms(make, text):
    obj = make()
    assert repr(obj) == text
    assert str(obj) == text


@pytest.mark.parametrize(
    "value, text",
    [
        (2 * math.pi / 1440, "0.00436332"),
        (1e-7, "1e-07"),
        (1e-4, "0.0001"),
        (1234567.0, "1.23457e+06"),
        (100000.0, "100000"),
        (-0.0, "-0"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_text_form_number_format(value, text):
    assert repr(PidGains(value, 0.0, 0.0)) == f"PidGains(kp={text}, ki=0, kd=0)"


def test_generated_signatures():
    assert (
        "config: foundation.Feedforward = Feedforward(kS=0, kV=0, kA=0)"
        in FeedforwardController.__init__.__doc__
    )
    assert (
        "ticks_to_rad: float, vel_lpf_alpha: float, pid: Optional[foundation.PidGains] = None"
        in MotorCalibration.__init__.__doc__
    )
    assert "-> Optional[foundation.PidGains]" in MotorCalibration.pid.fget.__doc__
    assert (
        "calculate(self: foundation.FeedforwardController, velocity: float, "
        "acceleration: float = 0.0) -> float" in FeedforwardController.calculate.__doc__
    )


def test_defaults():
    gains = PidGains()
    assert (gains.kp, gains.ki, gains.kd) == (1.0, 0.0, 0.0)
    ff = Feedforward()
    assert (ff.kS, ff.kV, ff.kA) == (0.0, 0.0, 0.0)
    cal = MotorCalibration()
    assert cal.ticks_to_rad == 0.004363323129985824
    assert cal.vel_lpf_alpha == 0.5
    assert cal.pid is None


def test_constructor_forms():
    gains = PidGains(1, 2, 3)  # integers take the three-argument form when converting
    assert (gains.kp, gains.ki, gains.kd) == (1.0, 2.0, 3.0)
    assert isinstance(gains.kp, float)
    ff = Feedforward(kA=3.0, kS=1.0, kV=2.0)
    assert (ff.kS, ff.kV, ff.kA) == (1.0, 2.0, 3.0)
    assert MotorCalibration(0.001, 0.25).pid is None
    assert MotorCalibration(0.001, 0.25, None).pid is None
    assert MotorCalibration(1, 2, pid=None).vel_lpf_alpha == 2.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: PidGains(kp=2.0),
        lambda: PidGains(1.0),
        lambda: PidGains(1.0, 2.0),
        lambda: PidGains("1", 2.0, 3.0),
        lambda: PidGains(None, 2.0, 3.0),
        lambda: Feedforward(kS=1.0),
        lambda: Feedforward(1.0, 2.0),
        lambda: MotorCalibration(0.1),
        lambda: MotorCalibration(0.1, 0.5, Feedforward()),
        lambda: MotorCalibration(0.1, 0.5, PidGains(), 1.0),
        lambda: FeedforwardController(None),
        lambda: FeedforwardController(PidGains()),
        lambda: FeedforwardController().calculate("1"),
        lambda: FeedforwardController().calculate(),
    ],
)
def test_arguments_matching_no_form_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_pid_alias_writes_through_and_assigned_gains_stay_independent():
    cal = MotorCalibration()
    assigned = PidGains(2.5, 0.1, 0.0)
    cal.pid = assigned
    alias = cal.pid
    alias.kp = 9.0
    assert cal.pid.kp == 9.0
    assert "PidGains(kp=9, ki=0.1, kd=0)" in repr(cal)
    assert assigned.kp == 2.5
    assigned.ki = 4.0
    assert cal.pid.ki == 0.1
    # Later assignments to the owner show through the earlier alias.
    cal.pid = PidGains(4.0, 5.0, 6.0)
    assert (alias.kp, alias.ki, alias.kd) == (4.0, 5.0, 6.0)


def test_constructor_copies_given_gains():
    gains = PidGains(2.5, 0.1, 0.0)
    cal = MotorCalibration(0.001, 0.25, gains)
    gains.kp = 7.0
    assert cal.pid.kp == 2.5


def test_pid_alias_after_emptying_shows_last_gains():
    cal = MotorCalibration(0.001, 0.25, PidGains(2.5, 0.1, 0.0))
    alias = cal.pid
    cal.pid = None
    assert cal.pid is None
    assert repr(cal).endswith("pid=None)")
    assert repr(alias) == "PidGains(kp=2.5, ki=0.1, kd=0)"
    # Writing through an orphaned alias does not bring the gains back.
    alias.kp = 3.0
    assert cal.pid is None
    cal.pid = PidGains(4.0, 5.0, 6.0)
    assert repr(alias) == "PidGains(kp=4, ki=5, kd=6)"


def test_pid_refuses_other_types():
    cal = MotorCalibration(0.001, 0.25, PidGains(2.5, 0.1, 0.0))
    for value in (Feedforward(), 1.0, "gains"):
        with pytest.raises(TypeError):
            cal.pid = value
    assert cal.pid.kp == 2.5


def test_config_alias_drives_calculate():
    ctl = FeedforwardController()
    ctl.config.kS = 0.2
    assert ctl.calculate(1.0) == 0.2
    assert ctl.calculate(1.0, 3.0) == 0.2
    assert ctl.calculate(0.0) == 0.0
    assert ctl.calculate(-0.0, 3.0) == 0.0
    assert ctl.calculate(-1e-9) == pytest.approx(-0.2)


def test_config_assignment_copies():
    ctl = FeedforwardController()
    ff = Feedforward(0.1, 2.0, 0.5)
    ctl.config = ff
    ff.kS = 9.0
    assert ctl.calculate(velocity=-1.0, acceleration=2.0) == pytest.approx(-1.1)
    assert ctl.config.kS == 0.1
    with pytest.raises(TypeError):
        ctl.config = None
    assert ctl.config.kS == 0.1


def test_controllers_built_from_defaults_or_one_config_are_independent():
    first, second = FeedforwardController(), FeedforwardController()
    first.config.kV = 3.0
    assert second.config.kV == 0.0
    assert FeedforwardController().calculate(2.0) == 0.0

    shared = Feedforward(0.0, 1.0, 0.0)
    a, b = FeedforwardController(shared), FeedforwardController(config=shared)
    a.config.kV = 5.0
    assert (b.calculate(1.0), shared.kV) == (1.0, 1.0)


@pytest.mark.parametrize("cls", [PidGains, Feedforward, MotorCalibration, FeedforwardController])
def test_plain_wrappers(cls):
    obj = cls()
    assert obj != cls()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1.0
