"""PidController.update from Python, beside the same algorithm in pure Python
and beside the simple-pid package doing an equivalent update."""

from __future__ import annotations

import math
import timeit

import numpy

import foundation

try:
    import simple_pid
except ImportError:  # pragma: no cover - listed in requirements-dev.txt
    simple_pid = None


class PurePythonPid:
    """The controller's algorithm written out in Python."""

    def __init__(
        self,
        kp=1.0,
        ki=0.0,
        kd=0.0,
        integral_max=10.0,
        integral_deadband=0.01,
        derivative_lpf_alpha=0.1,
        output_min=-10.0,
        output_max=10.0,
    ):
        self.kp, self.ki, self.kd = kp, ki, kd
        self.integral_max = integral_max
        self.integral_deadband = integral_deadband
        self.alpha = derivative_lpf_alpha
        self.output_min, self.output_max = output_min, output_max
        self.integral = self.prev_error = self.derivative = 0.0
        self.first_update = True

    @staticmethod
    def _bound(value, lower, upper):
        if value > upper:
            return upper
        if value < lower:
            return lower
        return value

    def update(self, error, dt):
        if dt <= 0.0:
            return 0.0
        p = self.kp * error
        if abs(error) > self.integral_deadband:
            self.integral = self._bound(error * dt + self.integral, -self.integral_max, self.integral_max)
        i = self.ki * self.integral
        if self.first_update:
            self.first_update = False
            d = 0.0
        else:
            a = self._bound(self.alpha, 0.0, 1.0)
            raw = (error - self.prev_error) / dt
            self.derivative = raw * a + (1.0 - a) * self.derivative
            d = self.derivative
        out = self._bound(self.kd * d + (i + p), self.output_min, self.output_max)
        self.prev_error = error
        return out


def _interleaved_ns(cases, number=100_000, rounds=15):
    """Best per-call time of each (stmt, namespace), the cases timed in turn in
    every round so that machine noise hits all of them alike."""
    timers = [timeit.Timer(stmt, globals=namespace) for stmt, namespace in cases]
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [t / number * 1e9 for t in best]


class PurePythonFeedforward:
    """FeedforwardController.calculate written out in Python."""

    def __init__(self, kS=0.0, kV=0.0, kA=0.0):
        self.kS, self.kV, self.kA = kS, kV, kA

    def calculate(self, velocity, acceleration=0.0):
        base = self.kV * velocity + self.kA * acceleration
        if velocity == 0.0:
            return base
        return math.copysign(1.0, velocity) * self.kS + base


class Attributes:
    """Plain Python attributes, the anchor for property reads and writes."""

    def __init__(self):
        self.kp = self.integral = self.heading = 1.0
        self.config = self


def is_flag_set():
    """A Python function returning a module flag, the anchor for is_speed_mode_enabled."""
    return FLAG


FLAG = False


def _decayed_controller():
    """A controller whose filtered derivative has decayed at a constant error
    for long enough to have reached the subnormal range (where it used to stay)."""
    pid = foundation.PidController(foundation.PidConfig(kp=1.0, ki=0.5, kd=0.2))
    pid.update(0.0, 0.01)
    pid.update(1.0, 0.01)
    for _ in range(8000):
        pid.update(1.0, 0.01)
    return pid


def run():
    gains = dict(kp=1.0, ki=0.5, kd=0.2)

    def ours():
        return foundation.PidController(foundation.PidConfig(**gains))

    def pure():
        return PurePythonPid(**gains)

    f64 = numpy.float64
    ff_ours = foundation.FeedforwardController(foundation.Feedforward(0.1, 2.0, 0.5))
    ff_pure = PurePythonFeedforward(0.1, 2.0, 0.5)
    ff_held = foundation.FeedforwardController(foundation.Feedforward(0.1, 2.0, 0.5))
    cfg, attrs = foundation.PidConfig(), Attributes()
    pid_props, pose = ours(), foundation.Pose()
    # (row, statement, our namespace, anchor namespace, anchor, target ratio);
    # the anchor runs the same statement unless the row gives (statement, namespace).
    compared = [
        ("update(0.5, 0.01)", "pid.update(0.5, 0.01)", {"pid": ours()}, {"pid": pure()}, "pure Python", 0.15),
        (
            "update(error=0.3, dt=0.01)",
            "pid.update(error=0.3, dt=0.01)",
            {"pid": ours()},
            {"pid": pure()},
            "pure Python",
            0.15,
        ),
        (
            "update(0.3, dt=0.01)",
            "pid.update(0.3, dt=0.01)",
            {"pid": ours()},
            {"pid": pure()},
            "pure Python",
            0.15,
        ),
        ("update(1, 1)", "pid.update(1, 1)", {"pid": ours()}, {"pid": pure()}, "pure Python", 0.15),
        (
            "update(numpy.float64, numpy.float64)",
            "pid.update(e, dt)",
            {"pid": ours(), "e": f64(0.3), "dt": f64(0.01)},
            {"pid": pure(), "e": f64(0.3), "dt": f64(0.01)},
            "pure Python",
            0.15,
        ),
        (
            "calculate(1.0, 0.5)",
            "ff.calculate(1.0, 0.5)",
            {"ff": ff_ours},
            {"ff": ff_pure},
            "pure Python",
            0.3,
        ),
        ("calculate(1.0)", "ff.calculate(1.0)", {"ff": ff_ours}, {"ff": ff_pure}, "pure Python", 0.3),
        (
            "calculate(1.0, acceleration=0.5)",
            "ff.calculate(1.0, acceleration=0.5)",
            {"ff": ff_ours},
            {"ff": ff_pure},
            "pure Python",
            0.3,
        ),
        ("read cfg.kp", "o.kp", {"o": cfg}, {"o": attrs}, "Python attribute", 5.0),
        ("write cfg.kp", "o.kp = 0.5", {"o": cfg}, {"o": attrs}, "Python attribute", 5.0),
        ("read p.integral", "o.integral", {"o": pid_props}, {"o": attrs}, "Python attribute", 5.0),
        ("read pose.heading", "o.heading", {"o": pose}, {"o": attrs}, "Python attribute", 5.0),
        # Nothing holds the alias between reads, so each read makes one.
        ("read ff.config", "o.config", {"o": ff_ours}, {"o": attrs}, "Python attribute", 25.0),
        # An alias still alive is handed out again.
        (
            "read ff.config, an alias held",
            "o.config",
            {"o": ff_held, "held": ff_held.config},
            {"o": attrs},
            "Python attribute",
            None,
        ),
        # What any two-argument C method costs from Python: dict.get does next
        # to nothing. It bounds what calculate can reach against its anchor.
        (
            "floor: {}.get(1.0, 0.5)",
            "d.get(1.0, 0.5)",
            {"d": {}},
            ("ff.calculate(1.0, 0.5)", {"ff": ff_pure}),
            "pure Python calculate",
            None,
        ),
        (
            "is_speed_mode_enabled()",
            "fn()",
            {"fn": foundation.is_speed_mode_enabled},
            {"fn": is_flag_set},
            "a Python function",
            None,
        ),
        # Two updates per statement: the anchor, our own controller, alternates
        # its error so that its derivative never decays.
        (
            "2 updates at a decayed derivative",
            "pid.update(1.0, 0.01); pid.update(1.0, 0.01)",
            {"pid": _decayed_controller()},
            ("pid.update(1.0, 0.01); pid.update(0.5, 0.01)", {"pid": ours()}),
            "running controller",
            1.2,
        ),
    ]
    cases = []
    for _, stmt, namespace, anchor, _, _ in compared:
        cases.append((stmt, namespace))
        cases.append(anchor if isinstance(anchor, tuple) else (stmt, anchor))
    if simple_pid is not None:
        sp = simple_pid.PID(Kp=1.0, Ki=0.5, Kd=0.2, setpoint=0.5, output_limits=(-10, 10))
        cases.append(("pid(0.0, dt=0.01)", {"pid": sp}))
    times = _interleaved_ns(cases, number=50_000, rounds=15)
    rows = []
    for i, (name, _, _, _, anchor_name, target) in enumerate(compared):
        now, anchor = times[2 * i], times[2 * i + 1]
        goal = "" if target is None else f", target <= {target:g}"
        rows.append((f"python {name}", now, "ns/call", "foundation"))
        rows.append((f"python {name}: anchor", anchor, "ns/call", anchor_name))
        rows.append((f"python {name}: ratio", now / anchor, "x", f"now / anchor{goal}"))
    for sp_ns in times[2 * len(compared) :]:
        rows.append(
            (
                "python simple-pid PID.__call__",
                sp_ns,
                "ns/call",
                f"{sp_ns / times[0]:.2f}x foundation's update",
            )
        )
    return rows
