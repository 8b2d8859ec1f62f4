#pragma once

namespace oxlet::foundation {

// Coefficients of a motor feedforward model, output in volts: static friction,
// velocity and acceleration terms. Not validated.
struct Feedforward {
    double kS = 0.0;  // V, applied with the sign of the velocity
    double kV = 0.0;  // V per rad/s
    double kA = 0.0;  // V per rad/s^2
};

// Evaluates the feedforward model. `config` is public and read afresh on every
// call, so callers may retune it between calls. Never throws.
class FeedforwardController {
public:
    explicit FeedforwardController(const Feedforward& config) : config(config) {}

    // Volts for `velocity` (rad/s) and `acceleration` (rad/s^2): kV * velocity +
    // kA * acceleration, plus kS with the sign of the velocity unless the robot
    // stands still (velocity == 0, either sign of zero). Any non-zero velocity,
    // however small, gets the whole kS; NaN propagates.
    double calculate(double velocity, double acceleration) const;

    Feedforward config;
};

}  // namespace oxlet::foundation
