import struct

import numpy as np
import pytest

from foundation import ChassisVelocity, Pose

pytestmark = pytest.mark.emulated


def as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize(
    "make, text",
    [
        (ChassisVelocity, "ChassisVelocity(vx=0, vy=0, wz=0)"),
        (lambda: ChassisVelocity(0.5, 0.0, -1.25), "ChassisVelocity(vx=0.5, vy=0, wz=-1.25)"),
        (Pose, "Pose(position=[0, 0, 0], heading=0)"),
    ],
)
def test_text_forms(make, text):
    obj = make()
    assert repr(obj) == text
    assert str(obj) == text


def test_pose_text_form_widens_float32_values():
    pose = Pose()
    pose.position = [1, 2.5, 0.1]
    pose.heading = 3.14159265
    assert repr(pose) == "Pose(position=[1, 2.5, 0.1], heading=3.14159)"
    assert str(pose) == repr(pose)
    pose.heading = 1e-7
    assert repr(pose).endswith("heading=1e-07)")


def test_chassis_velocity_fields():
    v = ChassisVelocity(1, 2, 3)
    assert (v.vx, v.vy, v.wz) == (1.0, 2.0, 3.0)
    v = ChassisVelocity(wz=0.25, vx=-1.0, vy=0.5)
    assert (v.vx, v.vy, v.wz) == (-1.0, 0.5, 0.25)
    v.vy = 7
    assert v.vy == 7.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: ChassisVelocity(1.0),
        lambda: ChassisVelocity(1.0, 2.0),
        lambda: ChassisVelocity(vx=1.0),
        lambda: ChassisVelocity("1", 2.0, 3.0),
        lambda: Pose(1.0),
        lambda: Pose([1.0, 2.0, 3.0], 0.5),
    ],
)
def test_arguments_matching_no_form_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [0.1, 3.14159265, 7.0, -1e-3, 1e30])
def test_heading_is_stored_as_float32(value):
    pose = Pose()
    pose.heading = value
    assert pose.heading == as_float32(value)
    assert isinstance(pose.heading, float)


def test_heading_keeps_values_beyond_one_turn():
    pose = Pose()
    pose.heading = 7.0
    assert pose.heading == 7.0
    pose.heading = 2
    assert pose.heading == 2.0
    with pytest.raises(TypeError):
        pose.heading = "north"
    assert pose.heading == 2.0


def test_position_view():
    pose = Pose()
    view = pose.position
    assert view.shape == (3,)
    assert view.dtype == np.float32
    assert view.strides == (4,)
    assert not view.flags.writeable
    assert view.base is pose
    assert view.tolist() == [0.0, 0.0, 0.0]
    pose.position = [1, 2, 3]
    assert view.tolist() == [1.0, 2.0, 3.0]


def test_position_view_refuses_writes():
    pose = Pose()
    pose.position = [1, 2, 3]
    view = pose.position
    with pytest.raises(ValueError):
        view[0] = 5.0
    with pytest.raises(ValueError):
        view.flags.writeable = True
    assert pose.position.tolist() == [1.0, 2.0, 3.0]


def test_position_view_keeps_pose_alive():
    pose = Pose()
    pose.position = [4, 5, 6]
    view = pose.position
    del pose
    assert view.base.position.tolist() == [4.0, 5.0, 6.0]
    assert view.tolist() == [4.0, 5.0, 6.0]


@pytest.mark.parametrize(
    "value",
    [
        [0.1, 1 / 3, -2.5e-3],
        (0.1, 1 / 3, -2.5e-3),
        [[0.1], [1 / 3], [-2.5e-3]],
        np.array([0.1, 1 / 3, -2.5e-3]),
        np.array([0.1, 1 / 3, -2.5e-3], dtype=np.float32).reshape(3, 1),
        np.array([0.1, 9.0, 1 / 3, 9.0, -2.5e-3], dtype=np.float32)[::2],
    ],
    ids=["list", "tuple", "nested", "float64", "float32 (3, 1)", "strided"],
)
def test_position_accepts_three_values_rounded_to_float32(value):
    pose = Pose()
    pose.position = value
    assert pose.position.tolist() == [as_float32(v) for v in (0.1, 1 / 3, -2.5e-3)]


def test_position_converts_integers():
    pose = Pose()
    pose.position = np.array([1, -2, 3], dtype=np.int64)
    assert pose.position.tolist() == [1.0, -2.0, 3.0]


@pytest.mark.parametrize(
    "value",
    [
        [[1.0, 2.0, 3.0]],
        [1.0, 2.0, 3.0, 4.0],
        [1.0, 2.0],
        [],
        1.0,
        [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
        np.zeros((3, 1, 1)),
        ["a", "b", "c"],
        "abc",
        None,
    ],
    ids=["(1, 3)", "4", "2", "empty", "scalar", "(3, 2)", "3-d", "strings", "str", "None"],
)
def test_position_refuses_other_shapes(value):
    pose = Pose()
    pose.position = [1, 2, 3]
    with pytest.raises(TypeError):
        pose.position = value
    assert pose.position.tolist() == [1.0, 2.0, 3.0]


def test_position_property_signature():
    assert "numpy.ndarray[numpy.float32[3, 1]]" in Pose.position.fget.__doc__
    assert "numpy.ndarray[numpy.float32[3, 1]]" in Pose.position.fset.__doc__


def test_numpy_is_loaded_on_first_use_of_position(fresh_python):
    script = (
        "import sys, foundation\n"
        "assert 'numpy' not in sys.modules, 'loaded at import'\n"
        "p = foundation.Pose(); p.heading = 1.0; repr(p)\n"
        "assert 'numpy' not in sys.modules, 'loaded by another member'\n"
        "p.position\n"
        "assert 'numpy' in sys.modules\n"
    )
    fresh_python.run(script)


@pytest.mark.parametrize("cls", [ChassisVelocity, Pose])
def test_plain_wrappers(cls):
    obj = cls()
    assert obj != cls()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1.0


def test_position_without_numpy_raises_import_error_and_rest_works(fresh_python):
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None  # makes any numpy import fail\n"
        "import foundation\n"
        "p = foundation.Pose()\n"
        "for use in (lambda: p.position, lambda: setattr(p, 'position', [1, 2, 3])):\n"
        "    try:\n"
        "        use()\n"
        "    except ImportError as e:\n"
        "        assert e.name == 'numpy' and 'install numpy' in str(e) and '[pose]' in str(e), e\n"
        "        assert isinstance(e.__cause__, ImportError), 'the failed import is not kept'\n"
        "    else:\n"
        "        raise AssertionError('numpy use did not fail')\n"
        "p.heading = 2\n"
        "assert repr(p) == 'Pose(position=[0, 0, 0], heading=2)'\n"
    )
    fresh_python.run(script)
