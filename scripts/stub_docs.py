"""Docstrings of the type stubs, for what the modules bind without one.

The bound classes, methods and properties carry no docstring at run time (their
__doc__ is fixed); the stubs are what an editor shows on hover, so they explain
each name here, with units. generate_stubs.py puts these into the generated
stubs and refuses to write stubs that leave a class, method or property
without a docstring.

Keys: "Class" for the class, "Class.member" for a method or property,
"Class.member=" for a property setter, "*.member" for a member of every class
that has it; "{cls}" in a text is replaced by the class name. A list gives one
text per overload, in the stubs' order. "module.name" documents a module-level
attribute.
"""

from __future__ import annotations

_ENUM_MEMBERS = {
    "*.__members__": "The named members, by name.",
    "*.__eq__": "True for a member of {cls} with the same value; a member never equals a plain integer.",
    "*.__ne__": "The negation of ==.",
    "*.__hash__": "The member's value, so members can be dictionary keys.",
    "*.__index__": "The member's integer value.",
    "*.__int__": "The member's integer value.",
    "*.__getstate__": "Pickling: the member's integer value.",
    "*.__setstate__": "Pickling: restores the member from its integer value.",
    "*.name": 'The member\'s name; "???" for a value that no member has.',
    "*.value": "The member's integer value.",
}

FOUNDATION = {
    **_ENUM_MEMBERS,
    "*.__repr__": "The text form: {cls}(field=value, ...), numbers as printf's %g.",
    "*.__str__": "The same text as repr().",
    "PidConfig": (
        "Configuration of a PidController: gains, integral limit and deadband, derivative smoothing, "
        "output limits.\n\nNothing is validated: inverted bounds, negative limits and NaN are stored "
        "as given. "
        "The error and the output are in the caller's units (volts, for a motor); time steps are in seconds."
    ),
    "PidConfig.__init__": "Sets the fields from the arguments; omitted ones keep their defaults.",
    "PidConfig.kp": "Proportional gain: output units per error unit. Default 1.0.",
    "PidConfig.ki": "Integral gain: output units per (error unit x second). Default 0.0.",
    "PidConfig.kd": "Derivative gain: output units per (error unit / second). Default 0.0.",
    "PidConfig.integral_max": (
        "Bound of the integral (error unit x seconds): after each step it is held within "
        "[-integral_max, +integral_max]. Default 10.0."
    ),
    "PidConfig.integral_deadband": (
        "Errors whose magnitude is at or below this (error units) do not accumulate; the integral is held. "
        "Default 0.01."
    ),
    "PidConfig.derivative_lpf_alpha": (
        "Weight of the new raw derivative in its first-order low-pass filter, used limited to [0, 1]: "
        "1 takes the raw difference quotient, 0 freezes the filtered value. Default 0.1."
    ),
    "PidConfig.output_min": "Lower bound of the controller output (output units). Default -10.0.",
    "PidConfig.output_max": "Upper bound of the controller output (output units). Default 10.0.",
    "PidController": (
        "Discrete PID controller on the error signal, with a bounded integral, an integration deadband "
        "and a low-pass filtered derivative.\n\nNever raises; not for use from two threads at once."
    ),
    "PidController.__init__": (
        "A fresh controller with its own copy of config (later changes to config do not reach it); "
        "integral and derivative start at 0.0."
    ),
    "PidController.update": (
        "One control step: error in the caller's units, dt in seconds since the previous step. "
        "Returns the output, held within [output_min, output_max].\n\n"
        "A dt of 0 or less returns 0.0 and changes nothing. The first step after construction or reset "
        "has no derivative term."
    ),
    "PidController.reset": (
        "Back to the fresh state: integral, derivative and previous error 0.0, no derivative term on the "
        "next step. The configuration, gains set by set_gains included, stays."
    ),
    "PidController.set_gains": (
        "Replaces kp, ki and kd of the stored configuration. The running state is kept, so the integral "
        "term changes at once in proportion to the new ki; limits, deadband and smoothing stay."
    ),
    "PidController.integral": "The accumulated error x dt (error unit x seconds), within +-integral_max.",
    "PidController.derivative": (
        "The filtered derivative of the error (error units per second) as left by the last step "
        "that computed one; 0.0 when fresh."
    ),
    "Level": (
        "Severity of a log record, and the threshold of the level filters: trace 0, debug 1, info 2, "
        "warn 3, error 4, critical 5, off 6.\n\nMembers are reached as Level.info and so on; they are not "
        "integers (Level(2) is Level.info)."
    ),
    "Level.__init__": "The member with this value; a value that no member has is accepted and logs at info.",
    "Level.__repr__": "<Level.name: value>, as <Level.info: 2>.",
    "Level.__str__": "Level.name, as Level.info.",
    "Level.trace": "0: the most detailed records.",
    "Level.debug": "1: records for debugging.",
    "Level.info": "2: normal operation; the global level after clear_filters.",
    "Level.warn": "3: something unexpected that the program survives; flushed to the file at once.",
    "Level.error": "4: an operation failed.",
    "Level.critical": "5: the program cannot go on.",
    "Level.off": "6: as a threshold, lets no record through.",
    "PidGains": "The bare proportional, integral and derivative gains a MotorCalibration may carry.",
    "PidGains.__init__": [
        "kp 1.0, ki 0.0, kd 0.0.",
        "The three gains, all required.",
    ],
    "PidGains.kp": "Proportional gain: output units per error unit. Default 1.0.",
    "PidGains.ki": "Integral gain: output units per (error unit x second). Default 0.0.",
    "PidGains.kd": "Derivative gain: output units per (error unit / second). Default 0.0.",
    "Feedforward": (
        "Coefficients of a motor feedforward model in volts: kS for static friction, kV per rad/s of "
        "velocity, kA per rad/s^2 of acceleration."
    ),
    "Feedforward.__init__": [
        "All three coefficients 0.0.",
        "The three coefficients, all required: kS in V, kV in V/(rad/s), kA in V/(rad/s^2).",
    ],
    "Feedforward.kS": "Static friction term in volts, applied with the sign of the velocity. Default 0.0.",
    "Feedforward.kV": "Volts per rad/s of velocity. Default 0.0.",
    "Feedforward.kA": "Volts per rad/s^2 of acceleration. Default 0.0.",
    "MotorCalibration": (
        "Calibration record of one motor: encoder scale, velocity smoothing and optional PID gains.\n\n"
        "Nothing is validated; this library only stores and shows the values."
    ),
    "MotorCalibration.__init__": [
        "ticks_to_rad 2*pi/1440 (one revolution per 1440 ticks), vel_lpf_alpha 0.5, no gains.",
        "The encoder scale (rad per tick) and the smoothing factor; no gains.",
        "The encoder scale (rad per tick), the smoothing factor and optional gains (copied in).",
    ],
    "MotorCalibration.ticks_to_rad": "Radians per encoder tick. Default 2*pi/1440 = 0.004363323129985824.",
    "MotorCalibration.vel_lpf_alpha": (
        "Smoothing factor (alpha, 0 to 1) of the velocity low-pass filter: the weight of a new sample. "
        "Default 0.5."
    ),
    "MotorCalibration.pid": (
        "The motor's PID gains, or None. Reading gives a view of the stored gains (changing it changes the "
        "calibration); assigning copies the given gains in, None removes them."
    ),
    "FeedforwardController": (
        "Evaluates a Feedforward model: the voltage for a requested velocity and acceleration."
    ),
    "FeedforwardController.__init__": "A controller with its own copy of config.",
    "FeedforwardController.config": (
        "The coefficients in use. Reading gives a view (setting config.kS changes this controller); "
        "assigning copies the given coefficients in. Every calculate uses the values current then."
    ),
    "FeedforwardController.calculate": (
        "Volts for velocity (rad/s) and acceleration (rad/s^2): kV*velocity + kA*acceleration, plus kS "
        "with the sign of the velocity unless the velocity is 0.0 (standstill).\n\n"
        "Any non-zero velocity, however small, gets the whole kS; acceleration alone never does."
    ),
    "ChassisVelocity": (
        "Velocity of the robot chassis: vx and vy in m/s, wz in rad/s about the vertical axis. "
        "Values are stored unchanged."
    ),
    "ChassisVelocity.__init__": [
        "All three components 0.0.",
        "The three components, all required: vx, vy in m/s, wz in rad/s.",
    ],
    "ChassisVelocity.vx": "Linear velocity along x, in m/s. Default 0.0.",
    "ChassisVelocity.vy": "Linear velocity along y, in m/s. Default 0.0.",
    "ChassisVelocity.wz": "Angular velocity about z, in rad/s. Default 0.0.",
    "Pose": (
        "Position (x, y, z) in metres and heading in radians, all in single precision (32-bit floats). "
        "The heading is not wrapped into any range."
    ),
    "Pose.__init__": "Position (0, 0, 0), heading 0.0; set them through the properties.",
    "Pose.heading": (
        "Heading in radians, stored as a 32-bit float (0.1 reads back as 0.10000000149011612); not wrapped. "
        "Default 0.0."
    ),
    "Pose.position": (
        "Position (x, y, z) in metres: a read-only float32 numpy array of shape (3,) that views the pose "
        "(it shows later assignments and keeps the pose alive).\n\n"
        "Needs numpy (the `pose` extra); without it, ImportError."
    ),
    "Pose.position=": (
        "Copies three values in, in metres (stored as float32). Takes whatever numpy turns into an array "
        "of shape (3,) or (3, 1); other shapes raise TypeError."
    ),
}

TRIMVAULT = {
    **_ENUM_MEMBERS,
    "CalibrationType": (
        "Kind of sensor a calibration belongs to; each has its own section of vantor.calibration.yml.\n\n"
        "IR_SENSOR (0) is the only named member. CalibrationType(1) reaches the camera section; any other "
        "value is accepted and reaches the section for unknown types."
    ),
    "CalibrationType.__init__": "The type with this value; any 32-bit integer is accepted.",
    "CalibrationType.__repr__": "<CalibrationType.name: value>, as <CalibrationType.IR_SENSOR: 0>.",
    "CalibrationType.__str__": "CalibrationType.name, as CalibrationType.IR_SENSOR.",
    "CalibrationType.IR_SENSOR": "0: the infrared line sensor.",
    "module.IR_SENSOR": "CalibrationType.IR_SENSOR, for short.",
}

DOCS = {"foundation": FOUNDATION, "trimvault": TRIMVAULT}
