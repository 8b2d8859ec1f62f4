import pytest

import foundation

pytestmark = pytest.mark.emulated

# The module's attributes, step by step, in registration order.
REGISTRATION_STEPS = [
    ["PidConfig", "PidController"],
    [
        "Level",
        "initialize_logging",
        "shutdown_logging",
        "initialize_timer",
        "set_global_level",
        "set_file_level",
        "clear_file_level",
        "clear_filters",
        "debug",
        "info",
        "warn",
        "error",
        "set_package_level",
        "clear_package_level",
        "_log_filtered",
    ],
    ["PidGains", "Feedforward", "MotorCalibration", "FeedforwardController"],
    ["ChassisVelocity", "Pose"],
    ["is_speed_mode_enabled", "set_speed_mode_enabled"],
]
EXPECTED = [name for step in REGISTRATION_STEPS for name in step]


def public_names():
    return [n for n in foundation.__dict__ if not (n.startswith("__") and n.endswith("__"))]


def test_attributes_are_exactly_the_registration_steps_in_order():
    assert public_names() == EXPECTED


# What the interpreter gives every extension module; the package version is
# in the package metadata, not in the modules.
STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_dir_holds_exactly_the_registered_and_the_standard_module_attributes():
    assert set(dir(foundation)) == STANDARD_ATTRIBUTES | set(EXPECTED)


def test_level_members_are_not_exported():
    assert callable(foundation.info) and foundation.info is not foundation.Level.info
    assert not hasattr(foundation, "trace")
    assert not hasattr(foundation, "critical")
