#pragma once

#include <string>

#include "control/PidController.hpp"

// The text forms shared by __repr__ and __str__ of the bound value types.
// Numbers are written as a default std::ostream writes them (printf "%g").
std::string format_number(double value);
std::string format_repr(const oxlet::foundation::PidConfig& config);
