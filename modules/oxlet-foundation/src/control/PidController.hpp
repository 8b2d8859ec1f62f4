#pragma once

namespace oxlet::foundation {

// The bare gains a motor calibration may carry.
struct PidGains {
    double kp = 1.0;
    double ki = 0.0;
    double kd = 0.0;
};

// Full controller configuration. Nothing is validated: inverted bounds,
// negative limits and NaN are stored and then follow the bounding rule.
struct PidConfig {
    double kp = 1.0;
    double ki = 0.0;
    double kd = 0.0;
    double integral_max = 10.0;
    double integral_deadband = 0.01;
    double derivative_lpf_alpha = 0.1;
    double output_min = -10.0;
    double output_max = 10.0;
};

// Discrete PID controller on the error signal, with a clamped integral, an
// integration deadband and a first-order low-pass filter on the derivative.
// Never throws, never allocates.
class PidController {
public:
    explicit PidController(const PidConfig& config);

    // One control step; a non-positive dt is refused with 0.0 and no state change.
    double update(double error, double dt);
    void reset();
    void set_gains(double kp, double ki, double kd);

    double integral() const { return integral_; }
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
