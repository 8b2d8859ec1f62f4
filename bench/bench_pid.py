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


def _per_call_ns(stmt, number=200_000, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number * 1e9


def run():
    gains = dict(kp=1.0, ki=0.5, kd=0.2)
    native = foundation.PidController(foundation.PidConfig(**gains))
    pure = PurePythonPid(**gains)
    native_ns = _per_call_ns(lambda: native.update(0.5, 0.01))
    pure_ns = _per_call_ns(lambda: pure.update(0.5, 0.01))
    rows = [
        ("python PidController.update", native_ns, "ns/call", "foundation"),
        ("python pure-Python PID update", pure_ns, "ns/call", f"{pure_ns / native_ns:.2f}x foundation's time"),
    ]
    if simple_pid is not None:
        sp = simple_pid.PID(Kp=1.0, Ki=0.5, Kd=0.2, setpoint=0.5, output_limits=(-10, 10))
        sp_ns = _per_call_ns(lambda: sp(0.0, dt=0.01))
        rows.append(("python simple-pid PID.__call__", sp_ns, "ns/call", f"{sp_ns / native_ns:.2f}x foundation's time"))
    return rows
