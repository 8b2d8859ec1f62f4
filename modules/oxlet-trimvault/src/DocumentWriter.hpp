#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

// Writing a calibration document: yaml-cpp's emitter, driven node by node.
namespace oxlet::trimvault {

// The document as the YAML emitter writes it, every non-empty collection in
// block style, a collection used as a key in explicit-key form ("? "), and a
// scalar that holds a character other readers take for a line break or a
// space (NEL, no-break space, LS, PS, BOM) or one outside printable YAML
// double-quoted with every character past ASCII escaped.
std::string emit_calibration_document(const YAML::Node& document);

}  // namespace oxlet::trimvault
