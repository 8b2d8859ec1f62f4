import pytest

import foundation
from foundation import is_speed_mode_enabled, set_speed_mode_enabled

pytestmark = pytest.mark.emulated

SETTER_DOC = (
    "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step "
    "after the firmware has acknowledged the BEMF-disable command; calling it directly "
    "bypasses the firmware handshake and leaves the library/firmware state inconsistent."
)


@pytest.fixture(autouse=True)
def flag_off_afterwards():
    yield
    set_speed_mode_enabled(False)


def test_off_in_a_fresh_process(fresh_python):
    out = fresh_python.run("import foundation; print(foundation.is_speed_mode_enabled())").stdout
    assert out == "False\n"


def test_reports_last_stored_value():
    set_speed_mode_enabled(True)
    assert is_speed_mode_enabled() is True
    set_speed_mode_enabled(True)
    set_speed_mode_enabled(False)
    assert is_speed_mode_enabled() is False


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"enabled": True}, True),
        ({"enabled": 1}, True),
        ({"enabled": 2.5}, True),
        ({"enabled": None}, False),
        ({"enabled": 0}, False),
        ({"enabled": 0.0}, False),
    ],
)
def test_conversions(kwargs, expected):
    set_speed_mode_enabled(not expected)
    set_speed_mode_enabled(**kwargs)
    assert is_speed_mode_enabled() is expected
    set_speed_mode_enabled(not expected)
    set_speed_mode_enabled(*kwargs.values())
    assert is_speed_mode_enabled() is expected


def test_numpy_booleans_convert():
    np = pytest.importorskip("numpy")
    set_speed_mode_enabled(np.bool_(True))
    assert is_speed_mode_enabled() is True


@pytest.mark.parametrize("value", ["", "yes", [], [True], object()])
def test_refused_values_leave_flag_unchanged(value):
    set_speed_mode_enabled(True)
    with pytest.raises(TypeError):
        set_speed_mode_enabled(value)
    assert is_speed_mode_enabled() is True


def test_argument_is_required():
    with pytest.raises(TypeError):
        set_speed_mode_enabled()
    with pytest.raises(TypeError):
        is_speed_mode_enabled(True)


def test_docstrings():
    assert foundation.is_speed_mode_enabled.__doc__.split("\n\n", 1) == [
        "is_speed_mode_enabled() -> bool",
        "Return True if SpeedMode is currently active (BEMF disabled).\n",
    ]
    assert foundation.set_speed_mode_enabled.__doc__.split("\n\n", 1) == [
        "set_speed_mode_enabled(enabled: bool) -> None",
        SETTER_DOC + "\n",
    ]
