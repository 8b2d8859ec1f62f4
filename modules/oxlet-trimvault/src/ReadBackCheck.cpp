#include "ReadBackCheck.hpp"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "DocumentWriter.hpp"
#include "NodeWalk.hpp"
#include "TextChecks.hpp"

namespace oxlet::trimvault {
namespace {

// The non-specific tags are one tag here: the emitter writes none of them.
bool same_tag(const std::string& a, const std::string& b) {
    return a == b || (is_non_specific(a) && is_non_specific(b));
}

[[noreturn]] void fail(const YAML::Mark& mark,
                       const std::string& what = "would not read back as written") {
    std::string where;
    if (!mark.is_null()) {
        where = " (line " + std::to_string(mark.line + 1) + ", column " +
                std::to_string(mark.column + 1) + " of the new text)";
    }
    throw std::runtime_error("the calibration document " + what + where);
}

// A meant node, null standing for the root of a handle without a node
// (which is null, without a tag).
YAML::NodeType::value type_of(const YAML::detail::node* node) {
    return node != nullptr ? node->type() : YAML::NodeType::Null;
}
const std::string& tag_of(const YAML::detail::node* node) {
    return node != nullptr ? node->tag() : YAML::detail::node_data::empty_scalar();
}
const void* identity_of(const YAML::detail::node* node) {
    return node != nullptr ? identity(*node) : &YAML::detail::node_data::empty_scalar();
}

// Follows the parser's events for a text against the document meant, node
// by node in document order (the writer's order), and throws at the first
// difference: another kind of node, scalar text or explicit tag, an entry
// more or less, a key twice in a mapping, or a node shared through an alias
// that reads back as two nodes, or two that read back as one. Cheaper than
// building the text's document and walking both. This is yaml-cpp's own
// reading, without parse_calibration_text's mending: a text that yaml-cpp
// misreads differs, and is refused.
class ReadBackCheck : public YAML::EventHandler {
public:
    ReadBackCheck(const YAML::Node& document, const References& references)
        : cursor_(node_of(document)), references_(references) {}

    bool finished() const { return cursor_.finished(); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (type_of(fresh(mark, anchor)) != YAML::NodeType::Null) fail(mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const YAML::detail::node* meant = next(mark);
        const auto found = anchored_.find(anchor);
        if (found == anchored_.end() || found->second != identity_of(meant)) fail(mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        const YAML::detail::node* meant = fresh(mark, anchor);
        if (type_of(meant) != YAML::NodeType::Scalar || !same_tag(meant->tag(), tag) ||
            meant->scalar() != value) {
            fail(mark);
        }
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, YAML::NodeType::Sequence);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, YAML::NodeType::Map);
    }
    void OnMapEnd() override { close(); }

private:
    // The meant node that the event at `mark` stands for.
    const YAML::detail::node* next(const YAML::Mark& mark) {
        const std::optional<NodeCursor::Step> step = cursor_.next();
        // Nothing, or the end of a collection: an entry more than meant.
        if (!step || step->role == NodeCursor::Role::End) fail(mark);
        if (step->role == NodeCursor::Role::Key) keys_.add(*step->node);
        return step->node;
    }

    // next() for a node read afresh, not as an alias: the meant node must be
    // met here for the first time. Only a node reached more than once can
    // be: another one is met again only after the collection holding it.
    const YAML::detail::node* fresh(const YAML::Mark& mark, YAML::anchor_t anchor) {
        const YAML::detail::node* meant = next(mark);
        if (!references_.empty() && references_.count(identity_of(meant)) != 0 &&
            !met_.insert(identity_of(meant))) {
            fail(mark);
        }
        if (anchor != YAML::NullAnchor) anchored_[anchor] = identity_of(meant);
        return meant;
    }

    void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
              YAML::NodeType::value type) {
        const YAML::detail::node* meant = fresh(mark, anchor);
        if (type_of(meant) != type || !same_tag(tag_of(meant), tag)) fail(mark);
        cursor_.enter(*meant);
        opened_.push_back(mark);
        if (type == YAML::NodeType::Map) keys_.open();
    }

    void close() {
        const std::optional<NodeCursor::Step> step = cursor_.next();
        // An entry less than meant.
        if (!step || step->role != NodeCursor::Role::End) fail(opened_.back());
        if (step->node->type() == YAML::NodeType::Map && keys_.close() != nullptr) {
            fail(opened_.back(), "would hold a key twice");
        }
        opened_.pop_back();
    }

    NodeCursor cursor_;
    const References& references_;
    std::vector<YAML::Mark> opened_;  // of the collections open
    OpenMappingKeys keys_;
    IdentitySet met_;
    std::unordered_map<YAML::anchor_t, const void*> anchored_;
};

}  // namespace

void verify_emitted_text(const std::string& text, const YAML::Node& document) {
    verify_emitted_text(text, document, count_references(document));
}

void verify_emitted_text(const std::string& text, const YAML::Node& document,
                         const References& references) {
    if (!is_valid_utf8(text)) fail(YAML::Mark(), "would not be UTF-8");
    std::istringstream in(text);
    YAML::Parser parser(in);
    ReadBackCheck check(document, references);
    parse_checked([&] {
        if (!parser.HandleNextDocument(check) || !check.finished()) fail(YAML::Mark());
        DiscardEvents rest;
        if (parser.HandleNextDocument(rest)) fail(YAML::Mark());
        return 0;
    });
}

}  // namespace oxlet::trimvault
