#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

// Keys given twice in one mapping, found as a parse or a walk meets them.
namespace oxlet::trimvault {

// Keys given twice in a mapping: yaml-cpp reads the first, other readers the
// last. Scalar keys are the same when their texts are, whatever their style
// or tag; null keys are all the same; collection keys are not compared.
struct DuplicateKey {
    std::string key;  // its text, "null" for a null key
    YAML::Mark mark;  // of the second one
};

// The keys of the mappings open in one pass over a document, innermost
// last, in one buffer for them all: a mapping costs no allocation of its own.
class OpenMappingKeys {
public:
    // A mapping begins.
    void open() { starts_.push_back(keys_.size()); }
    // The next key of the innermost mapping.
    void add(const YAML::detail::node& key);
    // The innermost mapping ends: a key it holds a second time (of the texts
    // given twice, the first in sorted order, at its second place), or null.
    const YAML::detail::node* close();

private:
    struct Key {
        bool null;
        std::string_view text;  // of a scalar, into its node
        std::size_t order;      // of adding
        const YAML::detail::node* node;
    };
    std::vector<Key> keys_;
    std::vector<std::size_t> starts_;
};

}  // namespace oxlet::trimvault
