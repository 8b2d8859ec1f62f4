import foundation

# Registration steps of the module, in order. The logging step belongs to
# another unit; only the control steps are checked here.
LOGGING_STEP = [
    "Level", "initialize_logging", "shutdown_logging", "initialize_timer",
    "set_global_level", "set_file_level", "clear_file_level", "clear_filters",
    "debug", "info", "warn", "error", "set_package_level", "clear_package_level",
    "_log_filtered",
]
CONTROL_STEPS = [
    "PidConfig", "PidController",
    "PidGains", "Feedforward", "MotorCalibration", "FeedforwardController",
    "ChassisVelocity", "Pose",
    "is_speed_mode_enabled", "set_speed_mode_enabled",
]


def public_names():
    return [n for n in foundation.__dict__ if not (n.startswith("__") and n.endswith("__"))]


def test_control_attributes_in_registration_order():
    assert [n for n in public_names() if n in CONTROL_STEPS] == CONTROL_STEPS


def test_no_attributes_beyond_the_registration_steps():
    unexpected = set(public_names()) - set(CONTROL_STEPS) - set(LOGGING_STEP)
    assert not unexpected
