"""Both modules used with full type annotations; `mypy --strict` accepts this file.

Run it from a scratch directory: it writes .vantor/logs/ and vantor.calibration.yml
into the working directory.
"""

from __future__ import annotations

import foundation
import trimvault


def wheel_speed_command(
    target: float,
    measured: float,
    dt: float,
    pid: foundation.PidController,
    feedforward: foundation.FeedforwardController,
) -> float:
    return feedforward.calculate(target) + pid.update(target - measured, dt)


def calibrated_thresholds(set_name: str) -> tuple[float, float]:
    if not trimvault.has_readings(trimvault.IR_SENSOR, set_name):
        trimvault.store_readings(
            trimvault.IR_SENSOR, whiteThreshold=0.8, blackThreshold=0.2, set_name=set_name
        )
    white, black = trimvault.get_readings(trimvault.IR_SENSOR, set_name)
    return white, black


def main() -> None:
    foundation.initialize_logging()
    foundation.set_file_level("typed_usage.py", foundation.Level.debug)

    pid = foundation.PidController(foundation.PidConfig(kp=0.5, ki=2.0))
    feedforward = foundation.FeedforwardController(foundation.Feedforward(kS=0.1, kV=0.33, kA=0.0))
    calibration = foundation.MotorCalibration(0.001, 0.5, foundation.PidGains(0.5, 2.0, 0.0))
    gains: foundation.PidGains | None = calibration.pid
    command = wheel_speed_command(10.0, 8.5, 0.005, pid, feedforward)
    foundation._log_filtered(foundation.Level.debug, __file__, f"command {command:.3f} V with gains {gains}")

    velocity = foundation.ChassisVelocity(0.5, 0.0, -0.25)
    pose = foundation.Pose()
    pose.heading = 1.5
    foundation.info(f"{velocity} at heading {pose.heading:.2f}")

    white, black = calibrated_thresholds("typed-example")
    names: list[str] = trimvault.get_set_names(trimvault.IR_SENSOR)
    foundation.info(f"IR thresholds white={white:.2f} black={black:.2f}, sets {names}")

    was_speed_mode: bool = foundation.is_speed_mode_enabled()
    foundation.info(f"speed mode {'on' if was_speed_mode else 'off'}")
    foundation.shutdown_logging()


if __name__ == "__main__":
    main()
