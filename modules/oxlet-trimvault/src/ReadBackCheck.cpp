#include "ReadBackCheck.hpp"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NodeWalk.hpp"
#include "TextChecks.hpp"

namespace oxlet::trimvault {
namespace {

// The non-specific tags: "?" (plain), "!" (quoted or block) and "" (made in
// memory). The emitter writes none of them and chooses the scalar style
// itself, so they are one tag here.
bool same_tag(const std::string& a, const std::string& b) {
    const auto non_specific = [](const std::string& tag) {
        return tag.empty() || tag == "?" || tag == "!";
    };
    return a == b || (non_specific(a) && non_specific(b));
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

// Follows the parser's events for a text against the document meant, node
// by node in document order (the writer's cursor), and throws at the first
// difference: another kind of node, scalar text or explicit tag, an entry
// more or less, a key twice in a mapping, or a node shared through an alias
// that reads back as two nodes, or two that read back as one. Cheaper than
// building the text's document and walking both. This is yaml-cpp's own
// reading, without parse_calibration_text's mending: a text that yaml-cpp
// misreads differs, and is refused.
class ReadBackCheck : public YAML::EventHandler {
public:
    explicit ReadBackCheck(const YAML::Node& document) : cursor_(document) {}

    bool finished() const { return cursor_.finished(); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (!fresh(mark, anchor).IsNull()) fail(mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const YAML::Node meant = next(mark);
        const auto found = anchored_.find(anchor);
        if (found == anchored_.end() || found->second != identity(meant)) fail(mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        const YAML::Node meant = fresh(mark, anchor);
        if (!meant.IsScalar() || !same_tag(meant.Tag(), tag) || meant.Scalar() != value) fail(mark);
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
    struct Open {
        YAML::Mark mark;
        std::vector<KeyText> keys;  // of a mapping, checked for one twice at its end
        std::size_t entries = 0;
    };

    // The meant node that the event at `mark` stands for.
    YAML::Node next(const YAML::Mark& mark) {
        const std::optional<DocumentCursor::Step> step = cursor_.next();
        // Nothing, or the end of a collection: an entry more than meant.
        if (!step || step->role == DocumentCursor::Role::End) fail(mark);
        if (step->role == DocumentCursor::Role::Key) {
            Open& top = open_.back();
            if (const auto text = key_text(step->node, top.entries++)) top.keys.push_back(*text);
        }
        return step->node;
    }

    // next() for a node read afresh, not as an alias: the meant node must be
    // met here for the first time.
    YAML::Node fresh(const YAML::Mark& mark, YAML::anchor_t anchor) {
        const YAML::Node meant = next(mark);
        if (!met_.insert(identity(meant)).second) fail(mark);
        if (anchor != YAML::NullAnchor) anchored_[anchor] = identity(meant);
        return meant;
    }

    void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
              YAML::NodeType::value type) {
        const YAML::Node meant = fresh(mark, anchor);
        if (meant.Type() != type || !same_tag(meant.Tag(), tag)) fail(mark);
        cursor_.enter(meant);
        open_.push_back({mark, {}, 0});
    }

    void close() {
        const std::optional<DocumentCursor::Step> step = cursor_.next();
        // An entry less than meant.
        if (!step || step->role != DocumentCursor::Role::End) fail(open_.back().mark);
        if (repeated_key(open_.back().keys)) fail(open_.back().mark, "would hold a key twice");
        open_.pop_back();
    }

    DocumentCursor cursor_;
    std::vector<Open> open_;
    std::unordered_set<const void*> met_;
    std::unordered_map<YAML::anchor_t, const void*> anchored_;
};

}  // namespace

void verify_emitted_text(const std::string& text, const YAML::Node& document) {
    if (!is_valid_utf8(text)) fail(YAML::Mark(), "would not be UTF-8");
    std::istringstream in(text);
    YAML::Parser parser(in);
    ReadBackCheck check(document);
    parse_checked([&] {
        if (!parser.HandleNextDocument(check) || !check.finished()) fail(YAML::Mark());
        DiscardEvents rest;
        if (parser.HandleNextDocument(rest)) fail(YAML::Mark());
        return 0;
    });
}

}  // namespace oxlet::trimvault
