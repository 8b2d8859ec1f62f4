#pragma once

#include <optional>

#include "control/PidController.hpp"

namespace oxlet::foundation {

// Calibration record of one motor. The gains are held by value: copying a
// calibration copies them. Not validated; this library only stores the values.
struct MotorCalibration {
    // Radians per encoder tick; the default is one revolution per 1440 ticks.
    double ticks_to_rad = 0.004363323129985824;
    // Smoothing factor (0 to 1) of a velocity low-pass filter: the weight of a
    // new sample.
    double vel_lpf_alpha = 0.5;
    std::optional<PidGains> pid = std::nullopt;
};

}  // namespace oxlet::foundation
