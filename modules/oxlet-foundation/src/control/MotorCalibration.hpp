#pragma once

#include <optional>

#include "control/PidController.hpp"

namespace oxlet::foundation {

// Calibration record of one motor. The gains are held by value: copying a
// calibration copies them.
struct MotorCalibration {
    // One revolution per 1440 encoder ticks.
    double ticks_to_rad = 0.004363323129985824;
    double vel_lpf_alpha = 0.5;
    std::optional<PidGains> pid = std::nullopt;
};

}  // namespace oxlet::foundation
