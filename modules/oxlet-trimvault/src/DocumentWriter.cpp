#include "DocumentWriter.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "NodeWalk.hpp"
#include "PlainScalars.hpp"
#include "Utf8.hpp"

namespace oxlet::trimvault {
namespace {

// Whether yaml-cpp's emitter would write a character of `text` raw where it
// is not printable YAML, or where other readers take it for a line break
// (NEL, LS, PS: YAML 1.1) or for white space (no-break space, BOM). The
// emitter writes them all as plain or double-quoted text unless told to
// escape.
bool needs_escapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> c = decode_utf8(text, i);
        if (!c) return false;  // not UTF-8: refused after writing
        if ((*c < 0x20 && *c != '\t' && *c != '\n') || (*c >= 0x7F && *c <= 0xA0) || *c == 0x2028 ||
            *c == 0x2029 || *c == 0xFEFF || *c == 0xFFFE || *c == 0xFFFF) {
            return true;
        }
    }
    return false;
}

// What yaml-cpp's own node emitter does (an anchor for each node reached
// more than once, numbered in the order written, an alias after it), with
// these differences: every non-empty collection is written in block style,
// a collection used as a key gets the explicit-key form (yaml-cpp writes an
// anchored or tagged one as a plain key, "&1" on the key's line and the
// collection below it, which reads back as another document), and scalars
// that need it are escaped (needs_escapes).
class DocumentWriter {
public:
    DocumentWriter(YAML::Emitter& emitter, const References& references)
        : emitter_(emitter), references_(references) {}

    void write(const YAML::Node& document) {
        DocumentCursor cursor(document);
        while (const auto step = cursor.next()) {
            if (step->role == DocumentCursor::Role::End) {
                emitter_ << (step->node.IsMap() ? YAML::EndMap : YAML::EndSeq);
            } else if (write_node(step->node, step->role)) {
                cursor.enter(step->node);
            }
        }
    }

private:
    using Role = DocumentCursor::Role;

    // Writes `node` in its role; true when it began a collection whose
    // entries come next.
    bool write_node(const YAML::Node& node, Role role) {
        if (role == Role::Key) {
            // An alias key stays a plain key; a collection is written below.
            const bool collection = node.IsMap() || node.IsSequence();
            emitter_ << (collection && !aliased_again(node) ? YAML::LongKey : YAML::Auto) << YAML::Key;
        } else if (role == Role::Value) {
            emitter_ << YAML::Value;
        }
        std::size_t anchor = 0;
        if (references_.count(identity(node)) != 0) {
            const auto [found, first] = anchors_.try_emplace(identity(node), anchors_.size() + 1);
            if (!first) {
                emitter_ << YAML::Alias(std::to_string(found->second));
                return false;
            }
            anchor = found->second;
        }
        const std::string& tag = node.Tag();
        if (!is_non_specific(tag)) emitter_ << YAML::VerbatimTag(tag);
        if (anchor != 0) emitter_ << YAML::Anchor(std::to_string(anchor));
        switch (node.Type()) {
            case YAML::NodeType::Null:
                emitter_ << YAML::Null;
                return false;
            case YAML::NodeType::Scalar:
                emit_scalar(emitter_, node.Scalar(), tag);
                return false;
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map:
                // An empty collection has no block form.
                emitter_ << (node.size() == 0 ? YAML::Flow : YAML::Block);
                emitter_.RestoreGlobalModifiedSettings();
                emitter_ << (node.IsMap() ? YAML::BeginMap : YAML::BeginSeq);
                return true;
            case YAML::NodeType::Undefined:
                return false;
        }
        return false;
    }

    bool aliased_again(const YAML::Node& node) const { return anchors_.count(identity(node)) != 0; }

    YAML::Emitter& emitter_;
    const References& references_;
    std::unordered_map<const void*, std::size_t> anchors_;
};

}  // namespace

bool needs_quotes(const std::string& text, const std::string& tag) {
    return tag == "!" && !plain_reads_as_string(text);
}

void emit_scalar(YAML::Emitter& emitter, const std::string& text, const std::string& tag) {
    if (needs_escapes(text)) {
        emitter << YAML::DoubleQuoted << YAML::EscapeNonAscii;
    } else if (needs_quotes(text, tag)) {
        emitter << YAML::DoubleQuoted;
    }
    emitter << text;
}

std::string emit_through_emitter(const YAML::Node& document, const References& references) {
    YAML::Emitter emitter;
    // A handle without a node (an empty document) writes nothing, as
    // yaml-cpp's own emitter does; `is` is false for it alone.
    if (document.is(document)) DocumentWriter(emitter, references).write(document);
    if (!emitter.good()) throw YAML::EmitterException(emitter.GetLastError());
    return std::string(emitter.c_str(), emitter.size());
}

std::string emit_calibration_document(const YAML::Node& document) {
    return emit_calibration_document(document, count_references(document));
}

std::string emit_calibration_document(const YAML::Node& document, const References& references) {
    if (references.empty()) {
        if (std::optional<std::string> text = write_ordinary_document(document)) return std::move(*text);
    }
    return emit_through_emitter(document, references);
}

}  // namespace oxlet::trimvault
