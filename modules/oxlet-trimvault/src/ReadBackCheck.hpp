#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "NodeWalk.hpp"

// The last check before a store replaces the file.
namespace oxlet::trimvault {

// Throws std::runtime_error unless `text` is UTF-8 and parses as one
// document equal to `document`: the same structure, keys in the same order
// and none twice in a mapping, the same scalar texts and explicit tags, and
// the same nodes shared through aliases.
void verify_emitted_text(const std::string& text, const YAML::Node& document);
// The same, given the document's references (count_references).
void verify_emitted_text(const std::string& text, const YAML::Node& document,
                         const References& references);

}  // namespace oxlet::trimvault
