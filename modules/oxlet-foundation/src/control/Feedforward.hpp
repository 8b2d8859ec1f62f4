#pragma once

namespace oxlet::foundation {

// Coefficients of a motor feedforward model: static friction, velocity and
// acceleration terms.
struct Feedforward {
    double kS = 0.0;
    double kV = 0.0;
    double kA = 0.0;
};

// Evaluates the feedforward model. `config` is public and read afresh on every
// call, so callers may retune it between calls. Never throws.
class FeedforwardController {
public:
    explicit FeedforwardController(const Feedforward& config) : config(config) {}

    // kV * velocity + kA * acceleration, plus kS with the sign of the velocity
    // unless the robot stands still (velocity == 0, either sign of zero).
    double calculate(double velocity, double acceleration) const;

    Feedforward config;
};

}  // namespace oxlet::foundation
