#include "control/Feedforward.hpp"

#include <cmath>

namespace oxlet::foundation {

double FeedforwardController::calculate(double velocity, double acceleration) const {
    const double base = config.kV * velocity + config.kA * acceleration;
    // Static friction only opposes motion: at standstill it does not apply,
    // however large the requested acceleration.
    if (velocity == 0.0) return base;
    // copysign rather than a comparison so a NaN velocity still yields NaN.
    return std::copysign(1.0, velocity) * config.kS + base;
}

}  // namespace oxlet::foundation
