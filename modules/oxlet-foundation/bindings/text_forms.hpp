#pragma once

#include <string>

#include "control/ChassisVelocity.hpp"
#include "control/Feedforward.hpp"
#include "control/MotorCalibration.hpp"
#include "control/PidController.hpp"
#include "control/Pose.hpp"

// The text forms shared by __repr__ and __str__ of the bound value types.
// Numbers are written as a default std::ostream writes them (printf "%g");
// single-precision values are widened to double first.
std::string format_number(double value);
std::string format_repr(const oxlet::foundation::PidConfig& config);
std::string format_repr(const oxlet::foundation::PidGains& gains);
std::string format_repr(const oxlet::foundation::Feedforward& feedforward);
std::string format_repr(const oxlet::foundation::MotorCalibration& calibration);
std::string format_repr(const oxlet::foundation::ChassisVelocity& velocity);
std::string format_repr(const oxlet::foundation::Pose& pose);
