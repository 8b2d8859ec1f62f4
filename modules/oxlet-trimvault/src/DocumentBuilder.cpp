#include "DocumentBuilder.hpp"

#include <memory>

namespace oxlet::trimvault {
struct WrapBuiltNode;
}  // namespace oxlet::trimvault

// yaml-cpp sets a node's mark only in its own builder, which it does not
// install, and makes the handle of a built node only there and in the
// friends of YAML::Node. Every YAML::as_if<T, S> is such a friend, so this
// one, for a type of ours, reaches the handle's constructor. If yaml-cpp
// drops that friendship, this stops compiling; the marks are checked by
// ParseCalibrationText.BuildsTheDocumentYamlLoadBuilds.
template <>
struct YAML::as_if<oxlet::trimvault::WrapBuiltNode, void> {
    static YAML::Node wrap(YAML::detail::node& node, YAML::detail::shared_memory_holder memory) {
        return YAML::Node(node, std::move(memory));
    }
};

namespace oxlet::trimvault {

DocumentBuilder::DocumentBuilder() : memory_(std::make_shared<YAML::detail::memory_holder>()) {}

YAML::Node DocumentBuilder::root() const {
    if (root_ == nullptr) return YAML::Node();
    return YAML::as_if<WrapBuiltNode, void>::wrap(*root_, memory_);
}

YAML::detail::node& DocumentBuilder::begin(const YAML::Mark& mark, const std::string& tag,
                                           YAML::anchor_t anchor) {
    YAML::detail::node& node = memory_->create_node();
    node.set_mark(mark);
    node.set_tag(tag);
    if (anchor != YAML::NullAnchor) {
        if (anchored_.size() <= anchor) anchored_.resize(anchor + 1, nullptr);
        anchored_[anchor] = &node;
    }
    return node;
}

void DocumentBuilder::complete(YAML::detail::node& node) {
    if (open_.empty()) {
        root_ = &node;
        return;
    }
    Open& top = open_.back();
    if (top.node->type() == YAML::NodeType::Sequence) {
        top.node->push_back(node, memory_);
    } else if (top.key == nullptr) {
        top.key = &node;
    } else {
        top.node->insert(*top.key, node, memory_);
        top.key = nullptr;
    }
}

void DocumentBuilder::OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) {
    YAML::detail::node& node = begin(mark, std::string(), anchor);
    node.set_null();
    complete(node);
}

void DocumentBuilder::OnAlias(const YAML::Mark&, YAML::anchor_t anchor) {
    // The parser refuses an alias to an anchor not yet defined.
    complete(*anchored_.at(anchor));
}

void DocumentBuilder::OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                               const std::string& value) {
    YAML::detail::node& node = begin(mark, tag, anchor);
    node.set_scalar(scalar_text(mark, tag, value));
    complete(node);
}

void DocumentBuilder::OnSequenceStart(const YAML::Mark& mark, const std::string& tag,
                                      YAML::anchor_t anchor, YAML::EmitterStyle::value style) {
    YAML::detail::node& node = begin(mark, tag, anchor);
    node.set_type(YAML::NodeType::Sequence);
    node.set_style(style);
    open_.push_back({&node});
}

void DocumentBuilder::end_collection() {
    YAML::detail::node& node = *open_.back().node;
    open_.pop_back();
    complete(node);
}

void DocumentBuilder::OnSequenceEnd() { end_collection(); }

void DocumentBuilder::OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                                 YAML::EmitterStyle::value style) {
    YAML::detail::node& node = begin(mark, tag, anchor);
    node.set_type(YAML::NodeType::Map);
    node.set_style(style);
    open_.push_back({&node});
}

void DocumentBuilder::OnMapEnd() { end_collection(); }

}  // namespace oxlet::trimvault
