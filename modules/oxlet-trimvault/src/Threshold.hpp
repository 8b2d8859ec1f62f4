#pragma once

#include <optional>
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

// The value of a threshold node. Throws YAML::BadConversion ("bad
// conversion") when the node is not a scalar or not a number.
float threshold_value(const YAML::Node& node);

}  // namespace oxlet::trimvault
