#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "DocumentWriter.hpp"

// The layout yaml-cpp's emitter gives a block document: a mapping's entries
// and a sequence's entries ("-") one a line at the collection's indentation;
// a collection's entries two columns in from its key or its "-"; a mapping
// in a sequence starting on the line of its "-"; a sequence in either,
// and a mapping under a key, on the lines below; no line break after the
// last line.
namespace oxlet::trimvault {
namespace {

// yaml-cpp writes a longer key in explicit-key form ("? ").
constexpr std::size_t kLongestSimpleKey = 1024;

// Characters that never make the emitter quote a scalar that holds them
// (nor, but for "-", begin a YAML indicator), given the rules below for a
// space.
constexpr std::array<bool, 256> kPlainCharacters = [] {
    std::array<bool, 256> plain{};
    for (unsigned char c = '0'; c <= '9'; ++c) plain[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) plain[c] = true;
    for (unsigned char c = 'A'; c <= 'Z'; ++c) plain[c] = true;
    for (const unsigned char c : std::string_view("_.-+/ ")) plain[c] = true;
    return plain;
}();

// Whether yaml-cpp's emitter writes `text` as a plain scalar: a test that
// accepts less than the emitter does, which is all it has to be right about.
// Not one of YAML's spellings of null, nor "-" alone or before a space (a
// sequence entry), no space at either end (no character allowed makes a
// space start a comment or end a key).
bool surely_plain(std::string_view text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    if (text[0] == '-' && (text.size() == 1 || text[1] == ' ')) return false;
    for (const char c : text) {
        if (!kPlainCharacters[static_cast<unsigned char>(c)]) return false;
    }
    return text != "null" && text != "Null" && text != "NULL";
}

class OrdinaryWriter {
public:
    explicit OrdinaryWriter(std::string& out) : out_(out) {}

    // Writes `root`; false as soon as the document is found to be of
    // another shape.
    bool write(const YAML::detail::node& root) {
        if (!place(root, Place::Root, 0)) return false;
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.next == top.end) {
                open_.pop_back();
                continue;
            }
            const auto entry = *top.next;
            ++top.next;
            const std::size_t indent = top.indent;  // `top` goes when a collection opens
            if (entry.pNode != nullptr) {
                new_line(indent);
                out_ += '-';
                if (!place(*entry.pNode, Place::Entry, indent)) return false;
                continue;
            }
            const YAML::detail::node& key = *entry.first;
            if (key.type() != YAML::NodeType::Scalar || !is_non_specific(key.tag()) ||
                key.scalar().size() > kLongestSimpleKey || !surely_plain(key.scalar()) ||
                needs_quotes(key.scalar(), key.tag())) {
                return false;
            }
            new_line(indent);
            out_ += key.scalar();
            out_ += ':';
            if (!place(*entry.second, Place::Value, indent)) return false;
        }
        return true;
    }

private:
    enum class Place { Root, Entry, Value };

    // Writes a leaf where it stands, after "-" or "key:" (`place`), or opens
    // a collection, whose entries come next; `indent` is that of the
    // collection holding `node`.
    bool place(const YAML::detail::node& node, Place place, std::size_t indent) {
        if (!is_non_specific(node.tag())) return false;
        const std::string_view space = place == Place::Root ? "" : " ";
        switch (node.type()) {
            case YAML::NodeType::Null:
                out_ += space;
                out_ += '~';
                return true;
            case YAML::NodeType::Scalar:
                out_ += space;
                write_scalar(node.scalar(), node.tag());
                return true;
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map:
                break;
            case YAML::NodeType::Undefined:
                return false;
        }
        const bool map = node.type() == YAML::NodeType::Map;
        if (node.begin() == node.end()) {
            // An empty collection has no block form.
            out_ += space;
            out_ += map ? "{}" : "[]";
            return true;
        }
        if (map && place == Place::Entry) {
            out_ += ' ';
            same_line_ = true;
        }
        open_.push_back({node.begin(), node.end(), place == Place::Root ? 0 : indent + 2});
        return true;
    }

    void new_line(std::size_t indent) {
        if (same_line_) {
            same_line_ = false;
            return;
        }
        if (!out_.empty()) out_ += '\n';
        out_.append(indent, ' ');
    }

    void write_scalar(const std::string& text, const std::string& tag) {
        if (surely_plain(text) && !needs_quotes(text, tag)) {
            out_ += text;
            return;
        }
        YAML::Emitter alone;
        emit_scalar(alone, text, tag);
        if (!alone.good()) throw YAML::EmitterException(alone.GetLastError());
        out_.append(alone.c_str(), alone.size());
    }

    struct Open {
        YAML::detail::const_node_iterator next;
        YAML::detail::const_node_iterator end;
        std::size_t indent;  // of its entries
    };

    std::string& out_;
    std::vector<Open> open_;
    bool same_line_ = false;  // the next entry follows a "-" on its line
};

}  // namespace

std::optional<std::string> write_ordinary_document(const YAML::Node& document) {
    std::string out;
    const YAML::detail::node* root = node_of(document);
    // A handle without a node (an empty document) writes nothing.
    if (root != nullptr && !OrdinaryWriter(out).write(*root)) return std::nullopt;
    return out;
}

}  // namespace oxlet::trimvault
