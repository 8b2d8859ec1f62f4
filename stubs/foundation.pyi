# Generated from the built module by `make stubs`; do not edit by hand.
"""
Python bindings for oxlet-foundation
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
class PidConfig:
    """Configuration of a PidController: gains, integral limit and deadband, derivative smoothing,
    output limits.

    Nothing is validated: inverted bounds, negative limits and NaN are stored as given. The error
    and the output are in the caller's units (volts, for a motor); time steps are in seconds.
    """
    derivative_lpf_alpha: float
    """Weight of the new raw derivative in its first-order low-pass filter, used limited to [0, 1]: 1
    takes the raw difference quotient, 0 freezes the filtered value. Default 0.1.
    """
    integral_deadband: float
    """Errors whose magnitude is at or below this (error units) do not accumulate; the integral is
    held. Default 0.01.
    """
    integral_max: float
    """Bound of the integral (error unit x seconds): after each step it is held within [-integral_max,
    +integral_max]. Default 10.0.
    """
    kd: float
    """Derivative gain: output units per (error unit / second). Default 0.0."""
    ki: float
    """Integral gain: output units per (error unit x second). Default 0.0."""
    kp: float
    """Proportional gain: output units per error unit. Default 1.0."""
    output_max: float
    """Upper bound of the controller output (output units). Default 10.0."""
    output_min: float
    """Lower bound of the controller output (output units). Default -10.0."""
    def __init__(self, kp: float = 1.0, ki: float = 0.0, kd: float = 0.0, integral_max: float = 10.0, integral_deadband: float = 0.01, derivative_lpf_alpha: float = 0.1, output_min: float = -10.0, output_max: float = 10.0) -> None:
        """Sets the fields from the arguments; omitted ones keep their defaults."""
    def __repr__(self) -> str:
        """The text form: PidConfig(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
class PidController:
    """Discrete PID controller on the error signal, with a bounded integral, an integration deadband
    and a low-pass filtered derivative.

    Never raises; not for use from two threads at once.
    """
    def __init__(self, config: PidConfig = ...) -> None:
        """A fresh controller with its own copy of config (later changes to config do not reach it);
        integral and derivative start at 0.0.
        """
    def reset(self) -> None:
        """Back to the fresh state: integral, derivative and previous error 0.0, no derivative term on
        the next step. The configuration, gains set by set_gains included, stays.
        """
    def set_gains(self, kp: float, ki: float, kd: float) -> None:
        """Replaces kp, ki and kd of the stored configuration. The running state is kept, so the
        integral term changes at once in proportion to the new ki; limits, deadband and smoothing
        stay.
        """
    def update(self, error: float, dt: float) -> float:
        """One control step: error in the caller's units, dt in seconds since the previous step.
        Returns the output, held within [output_min, output_max].

        A dt of 0 or less returns 0.0 and changes nothing. The first step after construction or
        reset has no derivative term.
        """
    @property
    def derivative(self) -> float:
        """The filtered derivative of the error (error units per second) as left by the last step that
        computed one; 0.0 when fresh.
        """
    @property
    def integral(self) -> float:
        """The accumulated error x dt (error unit x seconds), within +-integral_max."""
class Level:
    """Severity of a log record, and the threshold of the level filters: trace 0, debug 1, info 2, warn
    3, error 4, critical 5, off 6.

    Members are reached as Level.info and so on; they are not integers (Level(2) is Level.info).
    """
    __members__: typing.ClassVar[dict[str, Level]]
    """The named members, by name."""
    critical: typing.ClassVar[Level]
    """5: the program cannot go on."""
    debug: typing.ClassVar[Level]
    """1: records for debugging."""
    error: typing.ClassVar[Level]
    """4: an operation failed."""
    info: typing.ClassVar[Level]
    """2: normal operation; the global level after clear_filters."""
    off: typing.ClassVar[Level]
    """6: as a threshold, lets no record through."""
    trace: typing.ClassVar[Level]
    """0: the most detailed records."""
    warn: typing.ClassVar[Level]
    """3: something unexpected that the program survives; flushed to the file at once."""
    def __eq__(self, other: typing.Any) -> bool:
        """True for a member of Level with the same value; a member never equals a plain integer."""
    def __getstate__(self) -> int:
        """Pickling: the member's integer value."""
    def __hash__(self) -> int:
        """The member's value, so members can be dictionary keys."""
    def __index__(self) -> int:
        """The member's integer value."""
    def __init__(self, value: int) -> None:
        """The member with this value; a value that no member has is accepted and logs at info."""
    def __int__(self) -> int:
        """The member's integer value."""
    def __ne__(self, other: typing.Any) -> bool:
        """The negation of ==."""
    def __repr__(self) -> str:
        """<Level.name: value>, as <Level.info: 2>."""
    def __setstate__(self, state: int) -> None:
        """Pickling: restores the member from its integer value."""
    def __str__(self) -> str:
        """Level.name, as Level.info."""
    @property
    def name(self) -> str:
        """The member's name; "???" for a value that no member has."""
    @property
    def value(self) -> int:
        """The member's integer value."""
class PidGains:
    """The bare proportional, integral and derivative gains a MotorCalibration may carry."""
    kd: float
    """Derivative gain: output units per (error unit / second). Default 0.0."""
    ki: float
    """Integral gain: output units per (error unit x second). Default 0.0."""
    kp: float
    """Proportional gain: output units per error unit. Default 1.0."""
    @typing.overload
    def __init__(self) -> None:
        """kp 1.0, ki 0.0, kd 0.0."""
    @typing.overload
    def __init__(self, kp: float, ki: float, kd: float) -> None:
        """The three gains, all required."""
    def __repr__(self) -> str:
        """The text form: PidGains(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
class Feedforward:
    """Coefficients of a motor feedforward model in volts: kS for static friction, kV per rad/s of
    velocity, kA per rad/s^2 of acceleration.
    """
    kA: float
    """Volts per rad/s^2 of acceleration. Default 0.0."""
    kS: float
    """Static friction term in volts, applied with the sign of the velocity. Default 0.0."""
    kV: float
    """Volts per rad/s of velocity. Default 0.0."""
    @typing.overload
    def __init__(self) -> None:
        """All three coefficients 0.0."""
    @typing.overload
    def __init__(self, kS: float, kV: float, kA: float) -> None:
        """The three coefficients, all required: kS in V, kV in V/(rad/s), kA in V/(rad/s^2)."""
    def __repr__(self) -> str:
        """The text form: Feedforward(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
class MotorCalibration:
    """Calibration record of one motor: encoder scale, velocity smoothing and optional PID gains.

    Nothing is validated; this library only stores and shows the values.
    """
    pid: PidGains | None
    """The motor's PID gains, or None. Reading gives a view of the stored gains (changing it changes
    the calibration); assigning copies the given gains in, None removes them.
    """
    ticks_to_rad: float
    """Radians per encoder tick. Default 2*pi/1440 = 0.004363323129985824."""
    vel_lpf_alpha: float
    """Smoothing factor (alpha, 0 to 1) of the velocity low-pass filter: the weight of a new sample.
    Default 0.5.
    """
    @typing.overload
    def __init__(self) -> None:
        """ticks_to_rad 2*pi/1440 (one revolution per 1440 ticks), vel_lpf_alpha 0.5, no gains."""
    @typing.overload
    def __init__(self, ticks_to_rad: float, vel_lpf_alpha: float) -> None:
        """The encoder scale (rad per tick) and the smoothing factor; no gains."""
    @typing.overload
    def __init__(self, ticks_to_rad: float, vel_lpf_alpha: float, pid: PidGains | None = None) -> None:
        """The encoder scale (rad per tick), the smoothing factor and optional gains (copied in)."""
    def __repr__(self) -> str:
        """The text form: MotorCalibration(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
class FeedforwardController:
    """Evaluates a Feedforward model: the voltage for a requested velocity and acceleration."""
    config: Feedforward
    """The coefficients in use. Reading gives a view (setting config.kS changes this controller);
    assigning copies the given coefficients in. Every calculate uses the values current then.
    """
    def __init__(self, config: Feedforward = ...) -> None:
        """A controller with its own copy of config."""
    def calculate(self, velocity: float, acceleration: float = 0.0) -> float:
        """Volts for velocity (rad/s) and acceleration (rad/s^2): kV*velocity + kA*acceleration, plus
        kS with the sign of the velocity unless the velocity is 0.0 (standstill).

        Any non-zero velocity, however small, gets the whole kS; acceleration alone never does.
        """
class ChassisVelocity:
    """Velocity of the robot chassis: vx and vy in m/s, wz in rad/s about the vertical axis. Values are
    stored unchanged.
    """
    vx: float
    """Linear velocity along x, in m/s. Default 0.0."""
    vy: float
    """Linear velocity along y, in m/s. Default 0.0."""
    wz: float
    """Angular velocity about z, in rad/s. Default 0.0."""
    @typing.overload
    def __init__(self) -> None:
        """All three components 0.0."""
    @typing.overload
    def __init__(self, vx: float, vy: float, wz: float) -> None:
        """The three components, all required: vx, vy in m/s, wz in rad/s."""
    def __repr__(self) -> str:
        """The text form: ChassisVelocity(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
class Pose:
    """Position (x, y, z) in metres and heading in radians, all in single precision (32-bit floats).
    The heading is not wrapped into any range.
    """
    heading: float
    """Heading in radians, stored as a 32-bit float (0.1 reads back as 0.10000000149011612); not
    wrapped. Default 0.0.
    """
    @property
    def position(self) -> numpy.typing.NDArray[numpy.float32]:
        """Position (x, y, z) in metres: a read-only float32 numpy array of shape (3,) that views the
        pose (it shows later assignments and keeps the pose alive).

        Needs numpy (the `pose` extra); without it, ImportError.
        """
    @position.setter
    def position(self, value: numpy.typing.ArrayLike) -> None:
        """Copies three values in, in metres (stored as float32). Takes whatever numpy turns into an
        array of shape (3,) or (3, 1); other shapes raise TypeError.
        """
    def __init__(self) -> None:
        """Position (0, 0, 0), heading 0.0; set them through the properties."""
    def __repr__(self) -> str:
        """The text form: Pose(field=value, ...), numbers as printf's %g."""
    def __str__(self) -> str:
        """The same text as repr()."""
def _log_filtered(level: Level, filepath: str, message: str) -> None:
    """
            Log a message with file-based filtering (internal use).
    
            Checks is_enabled_for(level, filepath) before logging, supporting both
            per-file filtering (set_file_level) and package filtering (set_package_level).
    
            Args:
                level: The log level
                filepath: The full source file path (used for filtering and display)
                message: The log message
    """
def clear_file_level(filename: str) -> None:
    """
            Remove the log level filter for a specific source file.
    
            Args:
                filename: The source file basename to clear
    """
def clear_filters() -> None:
    """
            Clear all file-specific filters and reset global level to INFO.
    """
def clear_package_level(package: str) -> None:
    """
            Remove the log level filter for a package substring.
    
            Args:
                package: The package substring to clear
    """
def debug(message: str) -> None:
    """
            Log a message with severity level debug
    """
def error(message: str) -> None:
    """
            Log a message with severity level error
    """
def info(message: str) -> None:
    """
            Log a message with severity level info
    """
def initialize_logging() -> None:
    """
    Initialize and enable the logging system
    """
def initialize_timer() -> None:
    """
    Initialize the timer for elapsed time logging
    """
def is_speed_mode_enabled() -> bool:
    """
    Return True if SpeedMode is currently active (BEMF disabled).
    """
def set_file_level(filename: str, level: Level) -> None:
    """
            Set the log level for a specific source file (by basename).
    
            Args:
                filename: The source file basename (e.g., "fused_odometry")
                level: The minimum log level for this file
    """
def set_global_level(level: Level) -> None:
    """
            Set the global runtime log level. Messages below this level are filtered.
    
            Args:
                level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)
    """
def set_package_level(package: str, level: Level) -> None:
    """
            Set the log level for all source files whose path contains the given substring.
    
            Package filters are checked after file-specific filters (set_file_level).
            Use path fragments like "oxlet-motion" (C++ module) or "oxlet/step/motion"
            (Python package) to match groups of files.
    
            Args:
                package: A substring to match against the full source file path
                level: The minimum log level for matching files
    """
def set_speed_mode_enabled(enabled: bool) -> None:
    """
    Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step after the firmware has acknowledged the BEMF-disable command; calling it directly bypasses the firmware handshake and leaves the library/firmware state inconsistent.
    """
def shutdown_logging() -> None:
    """
    Flush and tear down the logger so that no further log calls touch spdlog
    """
def warn(message: str) -> None:
    """
            Log a message with severity level warn
    """
