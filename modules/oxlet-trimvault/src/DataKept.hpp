#pragma once

#include <optional>
#include <string>
#include <utility>

#include "StandardReading.hpp"

// Whether a store keeps what other YAML readers read in the file.
namespace oxlet::trimvault {

// What a store changes: the thresholds of one set, after migrating the
// section's legacy thresholds (when `legacy` holds their values, white
// first) into its set "default".
struct StoreChange {
    std::string section;
    std::string set_name;
    float white = 0.0f;
    float black = 0.0f;
    std::optional<std::pair<float, float>> legacy;
};

// Throws std::runtime_error naming the first value that differs unless, as
// data under YAML 1.1 (PyYAML's types) and under YAML 1.2 (ruamel.yaml's,
// or its YAML 1.1 under a "%YAML 1.1" directive), `written` holds what
// `old` holds with `change` made: the same keys, values and types, merge
// keys applied, anchors aside; the set under its own name, a string, its
// thresholds numbers equal to the floats stored.
void check_data_kept(const StandardReading& old, const StandardReading& written,
                     const StoreChange& change);

// Throws std::runtime_error when the document's mapping or its "root" holds
// a merge key: a new explicit entry would shadow what it merges in.
void check_no_merge_above_sections(const StandardReading& old);

}  // namespace oxlet::trimvault
