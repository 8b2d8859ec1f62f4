#pragma once

#include <yaml-cpp/yaml.h>

#include "StandardReading.hpp"

// Whether yaml-cpp reads a text as a conformant YAML parser does.
namespace oxlet::trimvault {

// Throws std::runtime_error naming the line of the first node that
// `document` (yaml-cpp's first document of a text, mended) and `reading`
// (the same text read by libyaml) do not both hold: another kind of node,
// another scalar text, an entry more or less. yaml-cpp's null is a plain
// "", "~" or "null" (in its three spellings). Also when libyaml refuses the
// text. Tags are left to the data check (check_data_kept).
void check_readers_agree(const YAML::Node& document, const StandardReading& reading);

}  // namespace oxlet::trimvault
