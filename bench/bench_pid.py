"""PidController.update from Python, beside the same algorithm in pure Python
and beside the simple-pid package doing an equivalent update."""
from __future__ import annotations

import timeit

import foundation

try:
    import simple_pid
except ImportError:  # pragma: no cover - listed in requirements-dev.txt
    simple_pid = None


class PurePythonPid:
    """The controller's algorithm written out in Python."""

    def __init__(self, kp=1.0, ki=0.0, kd=0.0, integral_max=10.0, integral_deadband=0.01,
                 derivative_lpf_alpha=0.1, output_min=-10.0, output_max=10.0):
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


def run():
    gains = dict(kp=1.0, ki=0.5, kd=0.2)
    cases = [
        ("pid.update(0.5, 0.01)", {"pid": foundation.PidController(foundation.PidConfig(**gains))}),
        ("pid.update(0.5, 0.01)", {"pid": PurePythonPid(**gains)}),
    ]
    if simple_pid is not None:
        sp = simple_pid.PID(Kp=1.0, Ki=0.5, Kd=0.2, setpoint=0.5, output_limits=(-10, 10))
        cases.append(("pid(0.0, dt=0.01)", {"pid": sp}))
    native_ns, pure_ns, *others = _interleaved_ns(cases)
    rows = [
        ("python PidController.update", native_ns, "ns/call", "foundation"),
        ("python pure-Python PID update", pure_ns, "ns/call", f"{pure_ns / native_ns:.2f}x foundation's time"),
    ]
    for sp_ns in others:
        rows.append(("python simple-pid PID.__call__", sp_ns, "ns/call", f"{sp_ns / native_ns:.2f}x foundation's time"))
    return rows
