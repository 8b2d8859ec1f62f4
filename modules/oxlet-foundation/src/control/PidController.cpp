#include "control/PidController.hpp"

#include <cfloat>
#include <cmath>

namespace oxlet::foundation {

namespace {

// Upper bound first, so an inverted pair (lower > upper) still has a defined
// answer; NaN values and NaN bounds fall through both comparisons.
double bound(double value, double lower, double upper) {
    if (value > upper) return upper;
    if (value < lower) return lower;
    return value;
}

// 0 for a value below the smallest normal double. Out of line so that the
// test above stays a predicted branch instead of becoming a blend on the
// dependency chain from one update's derivative to the next (some 5 cycles).
[[gnu::cold, gnu::noinline]] double flushed(double) { return 0.0; }

}  // namespace

PidController::PidController(const PidConfig& config) : config_(config) {}

double PidController::update(double error, double dt) {
    if (dt <= 0.0) return 0.0;

    const double p = config_.kp * error;

    if (std::fabs(error) > config_.integral_deadband) {
        integral_ = bound(error * dt + integral_, -config_.integral_max, config_.integral_max);
    }
    const double i = config_.ki * integral_;

    double d = 0.0;
    if (first_update_) {
        first_update_ = false;
    } else {
        const double alpha = bound(config_.derivative_lpf_alpha, 0.0, 1.0);
        const double raw = (error - prev_error_) / dt;
        derivative_ = raw * alpha + (1.0 - alpha) * derivative_;
        // At a constant error the filter decays geometrically into subnormal
        // numbers, where x0.9 rounds back to the same value: the state would
        // stay subnormal, and arithmetic on it is some 25 times slower, for
        // the rest of the run. Below the smallest normal double it is 0
        // (an error of less than 2.3e-308). NaN fails the test and stays.
        if (std::fabs(derivative_) < DBL_MIN) [[unlikely]] {
            derivative_ = flushed(derivative_);
        }
        d = derivative_;
    }

    const double out = bound(config_.kd * d + (i + p), config_.output_min, config_.output_max);
    prev_error_ = error;
    return out;
}

void PidController::reset() {
    integral_ = 0.0;
    prev_error_ = 0.0;
    derivative_ = 0.0;
    first_update_ = true;
}

void PidController::set_gains(double kp, double ki, double kd) {
    config_.kp = kp;
    config_.ki = ki;
    config_.kd = kd;
}

}  // namespace oxlet::foundation
