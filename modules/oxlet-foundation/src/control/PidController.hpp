#pragma once

namespace oxlet::foundation {

// The bare gains a motor calibration may carry. Units as in PidConfig.
struct PidGains {
    double kp = 1.0;  // output units per error unit
    double ki = 0.0;  // output units per (error unit x s)
    double kd = 0.0;  // output units per (error unit / s)
};

// Full controller configuration. The error and the output are in the caller's
// units (volts, for a motor), time in seconds. Nothing is validated: inverted
// bounds, negative limits and NaN are stored and then follow the bounding rule
// (upper bound tested first; a NaN value or bound passes through).
struct PidConfig {
    double kp = 1.0;  // output units per error unit
    double ki = 0.0;  // output units per (error unit x s)
    double kd = 0.0;  // output units per (error unit / s)
    // After each integration step the integral (error unit x s) is held within
    // [-integral_max, +integral_max].
    double integral_max = 10.0;
    // Errors with |error| at or below this do not integrate; the integral is held.
    double integral_deadband = 0.01;
    // Weight of the new raw derivative in its low-pass filter, used limited to
    // [0, 1]: 1 is the raw difference quotient, 0 freezes the filtered value.
    double derivative_lpf_alpha = 0.1;
    double output_min = -10.0;  // output units
    double output_max = 10.0;   // output units
};

// Discrete PID controller on the error signal, with a clamped integral, an
// integration deadband and a first-order low-pass filter on the derivative.
// Never throws, never allocates; one instance per thread.
class PidController {
public:
    // Keeps its own copy of the configuration; state starts fresh (zero, and no
    // derivative term on the first step).
    explicit PidController(const PidConfig& config);

    // One control step: `error` in the caller's units, `dt` in seconds since the
    // previous step. Returns the output within [output_min, output_max]. A dt of
    // 0 or less is refused with 0.0 and no state change; the first accepted step
    // after construction or reset() has no derivative term.
    double update(double error, double dt);
    // Back to the fresh state: integral, derivative and previous error 0.0,
    // first-update set. The configuration, gains from set_gains included, stays.
    void reset();
    // Replaces the three gains of the stored configuration; the state is kept, so
    // a running integral is rescaled by the new ki at once. Limits, deadband and
    // smoothing stay as constructed.
    void set_gains(double kp, double ki, double kd);

    // Accumulated error x dt (error unit x s), within +-integral_max.
    double integral() const { return integral_; }
    // Filtered derivative of the error (error units per s) as left by the last
    // step that computed one; 0.0 when fresh.
    double derivative() const { return derivative_; }
    const PidConfig& config() const { return config_; }

private:
    PidConfig config_;
    double integral_ = 0.0;
    double prev_error_ = 0.0;
    double derivative_ = 0.0;
    bool first_update_ = true;
};

}  // namespace oxlet::foundation
