#include "text_forms.hpp"

#include <locale>
#include <sstream>

std::string format_number(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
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
