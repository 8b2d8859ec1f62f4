"""Closes a speed loop around a simulated DC motor, with and without feedforward.

The motor (examples/motor_model.py) is a first-order plant with static
friction: tau * dw/dt = gain * (u - friction * sign(w)) - w, with u the applied
voltage (limited to the 10 V supply) and w the shaft speed in rad/s. The
controller runs at 200 Hz. The set point steps from 0 to 20 rad/s at t = 0,
ramps down to -10 rad/s from t = 1 s at 50 rad/s^2 and holds there.

Two loops are compared on it: the PID controller alone, and the same gains with
a feedforward controller whose kS, kV, kA invert the motor model (the integral
then only trims what the model misses, so its limit is small). Before that, an
IR sensor over a striped disc on the shaft is calibrated; the thresholds go to
the calibration store and are read back to count stripes during the run.

Writes into the working directory (`make demo` runs it in examples/out/):
motor_demo.png (the plot), .vantor/logs/oxlet.log and vantor.calibration.yml.
"""

from __future__ import annotations

import math
import os
import statistics
from dataclasses import dataclass, field
from pathlib import Path

import motor_model
from motor_model import Motor, StripedDisc, log_source

import foundation
import trimvault

DT = 0.005  # 200 Hz control rate
DURATION = 2.5  # seconds simulated
STEP_END = 1.0  # the step response is judged on [0, STEP_END)
STEP_SPEED = 20.0  # rad/s
RAMP_RATE = -50.0  # rad/s^2
HOLD_SPEED = -10.0  # rad/s
SUPPLY = 10.0  # volts
CALIBRATION_SET = "motor-demo"
SOURCE = log_source(__file__)


def log(level: foundation.Level, message: str) -> None:
    foundation._log_filtered(level, SOURCE, message)


def set_point(t: float) -> tuple[float, float]:
    """Speed and acceleration the profile asks for at time t."""
    if t < STEP_END:
        return STEP_SPEED, 0.0
    speed = STEP_SPEED + RAMP_RATE * (t - STEP_END)
    return (speed, RAMP_RATE) if speed > HOLD_SPEED else (HOLD_SPEED, 0.0)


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
        for t, w in zip(self.times, self.speeds, strict=True):
            if abs(w - self.set_point) > tolerance:
                settled_at = None
            elif settled_at is None:
                settled_at = t
        return settled_at

    def _first_time_at_or_above(self, level: float) -> float | None:
        return next((t for t, w in zip(self.times, self.speeds, strict=True) if w >= level), None)


@dataclass
class Run:
    name: str
    times: list[float] = field(default_factory=list)
    targets: list[float] = field(default_factory=list)
    speeds: list[float] = field(default_factory=list)
    outputs: list[float] = field(default_factory=list)
    feedforward: list[float] = field(default_factory=list)
    reflectance: list[float] = field(default_factory=list)
    travelled_rad: float = 0.0

    def step_response(self) -> StepResponse:
        n = sum(1 for t in self.times if t < STEP_END)
        return StepResponse(self.times[:n], self.speeds[:n], self.outputs[:n], STEP_SPEED)

    def ramp_rms_error(self) -> float:
        errors = [
            w - r
            for t, w, r in zip(self.times, self.speeds, self.targets, strict=True)
            if STEP_END <= t < STEP_END + (HOLD_SPEED - STEP_SPEED) / RAMP_RATE
        ]
        return math.sqrt(statistics.fmean(e * e for e in errors))


def simulate(
    name: str, config: foundation.PidConfig, feedforward: foundation.Feedforward | None = None
) -> Run:
    motor, disc, run = Motor(), StripedDisc(), Run(name)
    pid = foundation.PidController(config)
    ff = foundation.FeedforwardController(feedforward) if feedforward else None
    phase = None
    for i in range(int(round(DURATION / DT))):
        t = i * DT
        target, acceleration = set_point(t)
        ff_volts = ff.calculate(target, acceleration) if ff else 0.0
        volts = max(-SUPPLY, min(SUPPLY, ff_volts + pid.update(target - motor.speed, DT)))
        now = "step" if t < STEP_END else "ramp" if acceleration else "hold"
        if now != phase:
            log(
                foundation.Level.debug,
                f"{name}: {now} phase from t={t:.3f} s, "
                f"set point {target:+.1f} rad/s, speed {motor.speed:+.2f} rad/s",
            )
            phase = now
        run.times.append(t)
        run.targets.append(target)
        run.speeds.append(motor.speed)
        run.outputs.append(volts)
        run.feedforward.append(ff_volts)
        run.reflectance.append(disc.reflectance(motor.angle))
        motor.step(volts, DT)
        run.travelled_rad += abs(motor.speed) * DT
    return run


def calibrate_ir_sensor() -> tuple[float, float]:
    """Turns the disc slowly, splits the readings into a bright and a dark group
    and stores the median of each as the white and black threshold."""
    motor, disc = Motor(), StripedDisc()
    readings = []
    for _ in range(400):
        motor.step(2.0, DT)
        readings.append(disc.reflectance(motor.angle))
    middle = (min(readings) + max(readings)) / 2
    white = statistics.median(r for r in readings if r > middle)
    black = statistics.median(r for r in readings if r <= middle)
    trimvault.store_readings(
        trimvault.IR_SENSOR, whiteThreshold=white, blackThreshold=black, set_name=CALIBRATION_SET
    )
    log(
        foundation.Level.info,
        f"IR sensor calibrated from {len(readings)} readings: "
        f"white {white:.3f}, black {black:.3f} (set {CALIBRATION_SET!r})",
    )
    return white, black


def count_stripes(reflectance: list[float], white: float, black: float) -> int:
    """Black stripes passed, with hysteresis between the calibrated levels."""
    dark_below, bright_above = black + 0.35 * (white - black), black + 0.65 * (white - black)
    on_black, count = False, 0
    for r in reflectance:
        if not on_black and r < dark_below:
            on_black, count = True, count + 1
        elif on_black and r > bright_above:
            on_black = False
    return count


def fmt_time(value: float | None) -> str:
    return "never" if value is None else f"{value * 1000:.0f} ms"


def sparkline(values: list[float], top: float, width: int = 60) -> str:
    bars = " .:-=+*#%@"
    stride = max(1, len(values) // width)
    picked = values[::stride][:width]
    return "".join(bars[min(len(bars) - 1, max(0, int(v / top * (len(bars) - 1))))] for v in picked)


def plot(runs: list[Run], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    pid_only, with_ff = runs
    fig, (speed_ax, volt_ax) = plt.subplots(
        2, 1, sharex=True, figsize=(10, 7), dpi=120, gridspec_kw={"height_ratios": [3, 2]}
    )
    # Drawn on top: where the feedforward loop tracks it, the set point would vanish beneath.
    speed_ax.plot(with_ff.times, with_ff.targets, "k--", lw=1.5, label="set point", zorder=3)
    speed_ax.plot(pid_only.times, pid_only.speeds, color="tab:orange", lw=1.5, label="measured, PID only")
    speed_ax.plot(with_ff.times, with_ff.speeds, color="tab:blue", lw=2, label="measured, PID + feedforward")
    speed_ax.set_ylabel("Speed (rad/s)")
    speed_ax.set_title("Simulated DC motor: speed step, ramp and reversal at 200 Hz")
    speed_ax.legend(loc="upper right")

    volt_ax.plot(pid_only.times, pid_only.outputs, color="tab:orange", lw=1.5, label="output, PID only")
    volt_ax.plot(with_ff.times, with_ff.outputs, color="tab:blue", lw=2, label="output, PID + feedforward")
    volt_ax.plot(
        with_ff.times, with_ff.feedforward, color="tab:green", ls=":", lw=2, label="feedforward part"
    )
    volt_ax.axhline(SUPPLY, color="grey", lw=0.8, label=f"supply limit ±{SUPPLY:g} V")
    volt_ax.axhline(-SUPPLY, color="grey", lw=0.8)
    volt_ax.set_ylabel("Controller output (V)")
    volt_ax.set_xlabel("Time (s)")
    volt_ax.set_ylim(-SUPPLY * 1.15, SUPPLY * 1.15)
    volt_ax.legend(loc="upper right")

    ramp_end = STEP_END + (HOLD_SPEED - STEP_SPEED) / RAMP_RATE
    for ax in (speed_ax, volt_ax):
        ax.grid(True, alpha=0.3)
        ax.axvspan(STEP_END, ramp_end, color="grey", alpha=0.08)
    speed_ax.text(
        (STEP_END + ramp_end) / 2,
        HOLD_SPEED + 1,
        f"ramp {RAMP_RATE:g} rad/s²",
        ha="center",
        va="bottom",
        color="dimgrey",
    )
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    workdir = Path(os.getcwd())
    log_path = workdir / ".vantor" / "logs" / "oxlet.log"
    log_start = log_path.stat().st_size if log_path.exists() else 0
    foundation.initialize_logging()
    # This file's debug records (phase changes) are written; the motor model's
    # per-step debug records stay below the global info level.
    foundation.set_global_level(foundation.Level.info)
    foundation.set_file_level(Path(__file__).name, foundation.Level.debug)

    white, black = calibrate_ir_sensor()
    stored_white, stored_black = trimvault.get_readings(trimvault.IR_SENSOR, CALIBRATION_SET)

    motor = Motor()
    config = foundation.PidConfig(
        kp=0.6, ki=4.0, kd=0.0, integral_max=5.0, output_min=-SUPPLY, output_max=SUPPLY
    )
    # With the feedforward supplying the voltage the model predicts, the
    # integral only has to cover what the model gets wrong: a small limit
    # keeps it from winding up while the output saturates during the step.
    trim_config = foundation.PidConfig(
        kp=0.6, ki=4.0, kd=0.0, integral_max=0.1, output_min=-SUPPLY, output_max=SUPPLY
    )
    runs = [simulate("PID only", config), simulate("PID + feedforward", trim_config, motor.feedforward())]
    responses = [r.step_response() for r in runs]
    plot_path = workdir / "motor_demo.png"
    plot(runs, plot_path)

    rows = [
        ("rise time", [fmt_time(r.rise_time()) for r in responses], "(10 % to 90 %)"),
        ("overshoot", [f"{r.overshoot_percent():.1f} %" for r in responses], ""),
        ("settling time", [fmt_time(r.settling_time()) for r in responses], "(within 2 %)"),
        ("speed at 1 s", [f"{r.speeds[-1]:.3f} rad/s" for r in responses], ""),
        ("peak command", [f"{max(r.outputs):.2f} V" for r in responses], f"(limit {SUPPLY:g} V)"),
        ("ramp RMS error", [f"{r.ramp_rms_error():.2f} rad/s" for r in runs], "(while ramping)"),
    ]
    for label, (a, b), _ in rows:
        log(foundation.Level.info, f"{label}: PID only {a}, PID + feedforward {b}")
    print(
        f"Speed loop on a simulated motor (gain {motor.gain:g} rad/s/V, tau {motor.tau * 1000:.0f} ms, "
        f"static friction {motor.friction:g} V), 200 Hz control rate"
    )
    print(f"  PID only        {config}")
    print(f"  PID + ff        {trim_config}")
    print(f"                  {motor.feedforward()} (inverts the motor model)")
    print(
        f"  set point       {STEP_SPEED:.1f} rad/s step at 0 s, ramp to {HOLD_SPEED:.1f} rad/s from "
        f"{STEP_END:g} s"
    )
    print(f"  {'':16}{runs[0].name:>12}{runs[1].name:>22}")
    for label, (a, b), note in rows:
        print(f"  {label:16}{a:>12}{b:>22}  {note}".rstrip())
    print(f"  speed  |{sparkline(responses[1].speeds, 1.2 * STEP_SPEED)}|")
    print(f"  output |{sparkline(responses[1].outputs, SUPPLY)}|")

    stripes = count_stripes(runs[1].reflectance, stored_white, stored_black)
    disc = StripedDisc()
    print(
        f"IR sensor calibration '{CALIBRATION_SET}': white {white:.3f}, black {black:.3f}; "
        f"read back {stored_white:.3f} / {stored_black:.3f}; sets stored: "
        f"{', '.join(trimvault.get_set_names(trimvault.IR_SENSOR))}"
    )
    print(
        f"  stripe counter  {stripes} stripes = {stripes / disc.stripes:.2f} turns travelled "
        f"(simulation: {runs[1].travelled_rad / (2 * math.pi):.2f})"
    )

    foundation.shutdown_logging()
    with log_path.open("rb") as f:
        f.seek(log_start)
        written = f.read().decode().splitlines()
    own_debug = sum(1 for line in written if "| debug    |" in line and Path(__file__).name in line)
    model_debug = sum(1 for line in written if "motor_model.py" in line)
    print(
        f"Log filter:  {Path(__file__).name} at debug, {own_debug} debug records written; motor_model.py "
        f"at the global info level, {model_debug} of its {motor_model.debug_records_offered} written"
    )
    print(f"Plot:        {plot_path}")
    print(f"Log file:    {log_path}")
    print(f"Calibration: {workdir / 'vantor.calibration.yml'}")


if __name__ == "__main__":
    main()
