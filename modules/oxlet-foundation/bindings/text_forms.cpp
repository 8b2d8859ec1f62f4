/*
 * Turns value types into one-line text shaped like a Python constructor call, with every number
 * going through format_number so that all the forms round alike.
 */
#include "text_forms.hpp"

#include <locale>
#include <sstream>

std::string format_number(double value) {
    std::ostringstream out;
    // A new stream takes the global locale, which could bring a decimal comma or digit grouping;
    // the classic locale rules out both.
    out.imbue(std::locale::classic());
    // Default precision keeps six significant digits, so 0.1234567 becomes 0.123457 and 1000000
    // becomes 1e+06: the text can't always restore the exact value.
    out << value;
    return out.str();
}

std::string format_repr(const oxlet::foundation::PidConfig& c) {
    return "PidConfig(kp=" + format_number(c.kp) + ", ki=" + format_number(c.ki) +
           ", kd=" + format_number(c.kd) + ", integral_max=" + format_number(c.integral_max) +
           ", integral_deadband=" + format_number(c.integral_deadband) +
           ", derivative_lpf_alpha=" + format_number(c.derivative_lpf_alpha) +
           ", output_min=" + format_number(c.output_min) +
           ", output_max=" + format_number(c.output_max) + ")";
}

std::string format_repr(const oxlet::foundation::PidGains& g) {
    return "PidGains(kp=" + format_number(g.kp) + ", ki=" + format_number(g.ki) +
           ", kd=" + format_number(g.kd) + ")";
}

std::string format_repr(const oxlet::foundation::Feedforward& f) {
    return "Feedforward(kS=" + format_number(f.kS) + ", kV=" + format_number(f.kV) +
           ", kA=" + format_number(f.kA) + ")";
}

// An unset pid is written as None and dereferenced only when present, its text coming from the
// overload for its type.
std::string format_repr(const oxlet::foundation::MotorCalibration& c) {
    return "MotorCalibration(ticks_to_rad=" + format_number(c.ticks_to_rad) +
           ", vel_lpf_alpha=" + format_number(c.vel_lpf_alpha) +
           ", pid=" + (c.pid ? format_repr(*c.pid) : std::string("None")) + ")";
}

std::string format_repr(const oxlet::foundation::ChassisVelocity& v) {
    return "ChassisVelocity(vx=" + format_number(v.vx) + ", vy=" + format_number(v.vy) +
           ", wz=" + format_number(v.wz) + ")";
}

// Position 1, 2, 0 with heading 0.5 gives Pose(position=[1, 2, 0], heading=0.5).
std::string format_repr(const oxlet::foundation::Pose& p) {
    return "Pose(position=[" + format_number(p.position.x()) + ", " + format_number(p.position.y()) +
           ", " + format_number(p.position.z()) + "], heading=" + format_number(p.heading) + ")";
}
