# Generated from the built module by `make stubs`; do not edit by hand.
"""
Python bindings for oxlet-foundation
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
class PidConfig:
    derivative_lpf_alpha: float
    integral_deadband: float
    integral_max: float
    kd: float
    ki: float
    kp: float
    output_max: float
    output_min: float
    def __init__(self, kp: float = 1.0, ki: float = 0.0, kd: float = 0.0, integral_max: float = 10.0, integral_deadband: float = 0.01, derivative_lpf_alpha: float = 0.1, output_min: float = -10.0, output_max: float = 10.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
class PidController:
    def __init__(self, config: PidConfig = ...) -> None:
        ...
    def reset(self) -> None:
        ...
    def set_gains(self, kp: float, ki: float, kd: float) -> None:
        ...
    def update(self, error: float, dt: float) -> float:
        ...
    @property
    def derivative(self) -> float:
        ...
    @property
    def integral(self) -> float:
        ...
class PidGains:
    kd: float
    ki: float
    kp: float
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, kp: float, ki: float, kd: float) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
class Feedforward:
    kA: float
    kS: float
    kV: float
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, kS: float, kV: float, kA: float) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
class MotorCalibration:
    pid: PidGains | None
    ticks_to_rad: float
    vel_lpf_alpha: float
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, ticks_to_rad: float, vel_lpf_alpha: float) -> None:
        ...
    @typing.overload
    def __init__(self, ticks_to_rad: float, vel_lpf_alpha: float, pid: PidGains | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
class FeedforwardController:
    config: Feedforward
    def __init__(self, config: Feedforward = ...) -> None:
        ...
    def calculate(self, velocity: float, acceleration: float = 0.0) -> float:
        ...
class ChassisVelocity:
    vx: float
    vy: float
    wz: float
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, vx: float, vy: float, wz: float) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
class Pose:
    heading: float
    @property
    def position(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    @position.setter
    def position(self, value: numpy.typing.ArrayLike) -> None:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
def is_speed_mode_enabled() -> bool:
    """
    Return True if SpeedMode is currently active (BEMF disabled).
    """
def set_speed_mode_enabled(enabled: bool) -> None:
    """
    Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step after the firmware has acknowledged the BEMF-disable command; calling it directly bypasses the firmware handshake and leaves the library/firmware state inconsistent.
    """
