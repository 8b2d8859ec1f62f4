"""Closes a speed loop around a simulated DC motor and summarises the step response.

The motor is a first-order plant: tau * dw/dt = gain * u - w, with u the
controller output (volts, limited to +-10 by the controller) and w the wheel
speed in rad/s. The controller runs at 200 Hz and the set point steps from 0
to 20 rad/s at t = 0.
"""
from __future__ import annotations

from dataclasses import dataclass

import foundation


@dataclass
class Motor:
    gain: float = 3.0   # rad/s per volt at steady state
    tau: float = 0.15   # time constant in seconds
    speed: float = 0.0

    def step(self, volts: float, dt: float) -> float:
        self.speed += dt * (self.gain * volts - self.speed) / self.tau
        return self.speed


@dataclass
class StepResponse:
    times: list[float]
    speeds: list[float]
    outputs: list[float]
    set_point: float

    def rise_time(self) -> float | None:
        """Time from 10 % to 90 % of the set point."""
        t10 = self._first_time_at_or_above(0.1 * self.set_point)
        t90 = self._first_time_at_or_above(0.9 * self.set_point)
        return None if t10 is None or t90 is None else t90 - t10

    def overshoot_percent(self) -> float:
        return max(0.0, (max(self.speeds) - self.set_point) / self.set_point * 100.0)

    def settling_time(self, band: float = 0.02) -> float | None:
        """First time after which the speed stays within +-band of the set point."""
        tolerance = band * self.set_point
        settled_at = None
        for t, w in zip(self.times, self.speeds):
            if abs(w - self.set_point) > tolerance:
                settled_at = None
            elif settled_at is None:
                settled_at = t
        return settled_at

    def _first_time_at_or_above(self, level: float) -> float | None:
        return next((t for t, w in zip(self.times, self.speeds) if w >= level), None)


def simulate(config: foundation.PidConfig, set_point: float = 20.0,
             duration: float = 2.0, dt: float = 0.005) -> StepResponse:
    motor = Motor()
    pid = foundation.PidController(config)
    times, speeds, outputs = [], [], []
    for i in range(int(round(duration / dt))):
        volts = pid.update(set_point - motor.speed, dt)
        motor.step(volts, dt)
        times.append((i + 1) * dt)
        speeds.append(motor.speed)
        outputs.append(volts)
    return StepResponse(times, speeds, outputs, set_point)


def fmt_time(value: float | None) -> str:
    return "never" if value is None else f"{value * 1000:.0f} ms"


def sparkline(values: list[float], top: float, width: int = 60) -> str:
    bars = " .:-=+*#%@"
    stride = max(1, len(values) // width)
    picked = values[::stride][:width]
    return "".join(bars[min(len(bars) - 1, max(0, int(v / top * (len(bars) - 1))))] for v in picked)


def main() -> None:
    config = foundation.PidConfig(kp=0.6, ki=4.0, kd=0.0, integral_max=5.0,
                                  output_min=-10.0, output_max=10.0)
    response = simulate(config)
    print("Speed loop on a simulated first-order motor (gain 3 rad/s/V, tau 150 ms)")
    print(f"  controller      {config}")
    print(f"  set point       {response.set_point:.1f} rad/s, 200 Hz control rate")
    print(f"  rise time       {fmt_time(response.rise_time())} (10 % to 90 %)")
    print(f"  overshoot       {response.overshoot_percent():.1f} %")
    print(f"  settling time   {fmt_time(response.settling_time())} (within 2 %)")
    print(f"  final speed     {response.speeds[-1]:.3f} rad/s")
    print(f"  peak command    {max(response.outputs):.2f} V (limit {config.output_max:g} V)")
    print(f"  speed  |{sparkline(response.speeds, 1.2 * response.set_point)}|")
    print(f"  output |{sparkline(response.outputs, config.output_max)}|")


if __name__ == "__main__":
    main()
