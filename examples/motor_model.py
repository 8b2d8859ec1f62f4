"""The simulated hardware of the motor demo: a DC motor with static friction and
a reflective IR sensor looking at a striped disc on the motor shaft."""

from __future__ import annotations

import math
import random
from dataclasses import dataclass, field
from pathlib import Path

import foundation

# The demo runs in a directory of its own (examples/out under `make demo`),
# which becomes the logging project root once logging has made `.vantor`
# there. An absolute path to a script outside it would show as the initials
# of every directory above the script; a path relative to the repository
# shows as it would for a program run from there (e.motor_demo.py).
REPOSITORY = Path(__file__).resolve().parent.parent


def log_source(file: str) -> str:
    """The source path to log records of `file` (a module's __file__) under."""
    return Path(file).resolve().relative_to(REPOSITORY).as_posix()


SOURCE = log_source(__file__)
debug_records_offered = 0


def _debug(message: str) -> None:
    # Chatty per-step records; shown only when this file's level allows debug.
    global debug_records_offered
    debug_records_offered += 1
    foundation._log_filtered(foundation.Level.debug, SOURCE, message)


@dataclass
class Motor:
    """First-order speed dynamics with Coulomb friction:

        tau * dw/dt = gain * (u - friction * sign(w)) - w

    u is the applied voltage, w the shaft speed in rad/s. At standstill the
    motor stays put until |u| exceeds the friction voltage.
    """

    gain: float = 3.0  # rad/s per volt at steady state
    tau: float = 0.15  # time constant in seconds
    friction: float = 0.4  # volts lost to static friction
    speed: float = 0.0
    angle: float = 0.0

    def feedforward(self) -> foundation.Feedforward:
        """The coefficients that invert this model: u = kS sign(w) + kV w + kA dw/dt."""
        return foundation.Feedforward(kS=self.friction, kV=1.0 / self.gain, kA=self.tau / self.gain)

    def step(self, volts: float, dt: float) -> float:
        if self.speed == 0.0 and abs(volts) <= self.friction:
            drive = 0.0
        else:
            direction = self.speed if self.speed != 0.0 else volts
            drive = volts - math.copysign(self.friction, direction)
        new_speed = self.speed + dt * (self.gain * drive - self.speed) / self.tau
        # Friction stops the shaft instead of pushing it backwards.
        if self.speed != 0.0 and new_speed * self.speed < 0.0 and abs(volts) <= self.friction:
            new_speed = 0.0
        self.speed = new_speed
        self.angle += self.speed * dt
        _debug(f"u={volts:+.3f} V w={self.speed:+.3f} rad/s")
        return self.speed


@dataclass
class StripedDisc:
    """An IR reflectance sensor over a disc with `stripes` black sectors."""

    stripes: int = 8
    white: float = 0.85
    black: float = 0.12
    noise: float = 0.03
    rng: random.Random = field(default_factory=lambda: random.Random(7))

    def reflectance(self, angle: float) -> float:
        sector = math.floor(angle / (math.pi / self.stripes)) % 2
        level = self.black if sector else self.white
        return level + self.rng.gauss(0.0, self.noise)
