#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

// The threshold grammar: which scalar texts are numbers, and their values.
namespace oxlet::trimvault {

// A threshold scalar as a 32-bit float. Accepts what yaml-cpp's stream-based
// conversion accepts under libstdc++ (decimal and exponent forms with an
// optional sign, trailing white space, ".inf", "+.inf", "-.inf" and ".nan" in
// their three spellings), independently of the C++ library and the locale;
// nothing when `text` is not such a number or overflows a float.
std::optional<float> parse_threshold(std::string_view text);

// The text a store writes for `value`: yaml-cpp's, 9 significant digits
// (0.800000012, 9.99999975e-06, 1, .inf), with ".0" before an exponent that
// follows no dot (1.0e+10), without which YAML 1.1 readers take a string.
std::string threshold_text(float value);

// The value of a threshold node. Throws YAML::BadConversion ("bad
// conversion") when the node is not a scalar or not a number.
float threshold_value(const YAML::Node& node);

}  // namespace oxlet::trimvault
