/*
 * Turns a parser's event stream into a yaml-cpp node graph. Each node event goes through begin(),
 * which makes the node in the shared memory and records its anchor. Scalars and nulls go straight
 * on to complete(), while a collection waits on the open_ stack until its end event. complete()
 * then attaches the finished node to the collection now on top, or makes it the root when the
 * stack is empty. So root() stays without a node until the outermost node has ended.
 */
#include "DocumentBuilder.hpp"

#include <memory>

#include "Limits.hpp"

namespace oxlet::trimvault {

DocumentBuilder::DocumentBuilder(bool find_repeated_keys)
    : memory_(std::make_shared<YAML::detail::memory_holder>()),
      find_repeated_keys_(find_repeated_keys) {}

YAML::Node DocumentBuilder::root() const {
    if (root_ == nullptr) return YAML::Node();
    return NodeAccessor::wrap(*root_, memory_);
}

// Gives, for each aliased node, the number of places it stands in: an anchor with two aliases
// counts 3, and one without an alias is left out.
References DocumentBuilder::references() const {
    References counts;
    for (std::size_t anchor = 0; anchor < aliases_.size(); ++anchor) {
        // Its own place, and one for each alias: a node has one anchor at most.
        if (aliases_[anchor] != 0) counts[identity(*anchored_[anchor])] = 1 + aliases_[anchor];
    }
    return counts;
}

void DocumentBuilder::count_event() {
    // The count goes up before the test, so exactly kMaxEvents events pass and the next one
    // throws. The text [a, b] costs four: start, two scalars, end.
    if (++events_ > kMaxEvents) throw too_many_events();
}

YAML::detail::node& DocumentBuilder::begin(const YAML::Mark& mark, const std::string& tag,
                                           YAML::anchor_t anchor) {
    count_event();
    last_mark_ = mark;
    YAML::detail::node& node = memory_->create_node();
    node.set_mark(mark);
    node.set_tag(tag);
    // The anchor is recorded before the node's content arrives, so an alias inside a collection
    // can already find it. Both vectors grow together, which keeps aliases_ valid at each index of
    // anchored_.
    if (anchor != YAML::NullAnchor) {
        if (anchored_.size() <= anchor) {
            anchored_.resize(anchor + 1, nullptr);
            aliases_.resize(anchor + 1, 0);
        }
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
        // In a mapping, completed nodes alternate between key and value: for {a: 1}, "a" is held
        // here and the pair is inserted when 1 completes.
        top.key = &node;
        if (find_repeated_keys_) keys_.add(node);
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

void DocumentBuilder::OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) {
    count_event();
    last_mark_ = mark;
    // The parser refuses an alias to an anchor not yet defined.
    complete(*anchored_.at(anchor));
    ++aliases_[anchor];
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
    count_event();
    YAML::detail::node& node = *open_.back().node;
    // Popped before complete(), which would otherwise place the collection inside itself.
    open_.pop_back();
    if (find_repeated_keys_ && node.type() == YAML::NodeType::Map) {
        // Pairs with the keys_.open() of OnMapStart, so it runs for each mapping even once a
        // repeated key is known.
        const YAML::detail::node* twice = keys_.close();
        if (twice != nullptr && !repeated_key_) {
            const bool null = twice->type() == YAML::NodeType::Null;
            repeated_key_ = DuplicateKey{null ? "null" : twice->scalar(), twice->mark()};
        }
    }
    complete(node);
}

void DocumentBuilder::OnSequenceEnd() { end_collection(); }

void DocumentBuilder::OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                                 YAML::EmitterStyle::value style) {
    YAML::detail::node& node = begin(mark, tag, anchor);
    node.set_type(YAML::NodeType::Map);
    node.set_style(style);
    open_.push_back({&node});
    if (find_repeated_keys_) keys_.open();
}

void DocumentBuilder::OnMapEnd() { end_collection(); }

}  // namespace oxlet::trimvault
