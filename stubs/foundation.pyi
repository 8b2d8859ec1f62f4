# Generated from the built module by `make stubs`; do not edit by hand.
"""
Python bindings for oxlet-foundation
"""
from __future__ import annotations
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
