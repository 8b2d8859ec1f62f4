#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Limits.hpp"

// A calibration text as a conformant YAML parser reads it: libyaml, the
// parser under PyYAML. The store judges what other readers read by this,
// not by yaml-cpp; reads use it only to count the text's events.
namespace oxlet::trimvault {

// One node of the first document, as parsed: nothing resolved yet.
struct StandardNode {
    enum class Kind : unsigned char { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    bool plain = false;     // a scalar written plain, without a tag
    bool anchored = false;  // has an anchor: aliases may reach it again
    std::string tag;        // explicit tag, handles expanded; empty for none
    std::string value;      // of a scalar
    std::size_t line = 0;   // from 1
    std::size_t id = 0;     // its place in StandardReading::nodes
    // A sequence's entries, or a mapping's keys and values in turn. An
    // alias is the node of its anchor.
    std::vector<const StandardNode*> children;
};

struct StandardReading {
    std::deque<StandardNode> nodes;      // of the first document
    const StandardNode* root = nullptr;  // null: the text holds no document
    // The first document's "%YAML" directive ("1.1"), or nothing.
    std::optional<std::string> version;
    std::size_t events = 0;  // in the whole text, as far as read
    std::size_t depth = 0;   // deepest nesting of collections
    // The line of the first collection nested past kMaxDepth (reading stops
    // there), or 0.
    std::size_t too_deep_line = 0;
    // libyaml's refusal of the text, with its line, or nothing.
    std::optional<std::string> error;
};

// Reads `text` up to its end or libyaml's first error (`error`), building
// the first document's nodes when `build`, or to the first collection
// nested past kMaxDepth. Throws TooLargeDocument.
StandardReading read_standard(const std::string& text, bool build);

}  // namespace oxlet::trimvault
