/*
 * Walks yaml-cpp's nodes and libyaml's for the same text side by side, and throws at the first
 * pair that differs in kind, scalar text or number of entries. check_readers_agree first settles a
 * refusal by libyaml and a missing root on either side, then hands both roots to an Agreement,
 * which descends in document order. A difference found there is reported at the line libyaml gave
 * the node.
 */
#include "ReaderAgreement.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "NodeAccess.hpp"

namespace oxlet::trimvault {
namespace {

[[noreturn]] void differ(std::size_t line) {
    throw std::runtime_error("yaml-cpp reads line " + std::to_string(line) +
                             " otherwise than YAML readers do, and a store would write its reading");
}

bool is_null_text(const std::string& text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

class Agreement {
public:
    // Pairs proven alike or being compared: aliases make a graph, and each
    // pair is compared once. Only a node with an anchor has more than one
    // way in, so only a pair with one can come again.
    void compare(const YAML::detail::node& ours, const StandardNode& theirs) {
        // The pair is entered before its children are compared, which ends the recursion when an
        // alias stands inside its own anchor's collection: the second arrival returns, and the
        // first still decides.
        if (theirs.anchored && !seen_.insert({&ours, &theirs}).second) return;
        using Kind = StandardNode::Kind;
        switch (ours.type()) {
            case YAML::NodeType::Null:
                if (theirs.kind != Kind::Scalar || !is_null_text(theirs.value)) differ(theirs.line);
                return;
            case YAML::NodeType::Scalar:
                if (theirs.kind != Kind::Scalar || theirs.value != ours.scalar()) differ(theirs.line);
                return;
            case YAML::NodeType::Sequence: {
                if (theirs.kind != Kind::Sequence || theirs.children.size() != ours.size()) {
                    differ(theirs.line);
                }
                std::size_t i = 0;
                for (const auto entry : ours) compare(*entry.pNode, *theirs.children[i++]);
                return;
            }
            case YAML::NodeType::Map: {
                // A mapping of 3 entries must have 6 children on libyaml's side; equal counts also
                // keep i + 1 below in range.
                if (theirs.kind != Kind::Mapping || theirs.children.size() != 2 * ours.size()) {
                    differ(theirs.line);
                }
                std::size_t i = 0;
                for (const auto entry : ours) {
                    compare(*entry.first, *theirs.children[i]);
                    compare(*entry.second, *theirs.children[i + 1]);
                    i += 2;
                }
                return;
            }
            case YAML::NodeType::Undefined:
                differ(theirs.line);
        }
    }

private:
    // Keyed by both addresses, since one anchored node may be met opposite different nodes of
    // ours.
    std::set<std::pair<const void*, const void*>> seen_;
};

}  // namespace

void check_readers_agree(const YAML::Node& document, const StandardReading& reading) {
    if (reading.error) {
        throw std::runtime_error("YAML readers refuse the file, though yaml-cpp reads it: " +
                                 *reading.error);
    }
    const YAML::detail::node* ours = node_of(document);
    // A text without a document reads as null to yaml-cpp, as nothing to libyaml.
    if (reading.root == nullptr) {
        if (ours != nullptr && ours->type() != YAML::NodeType::Null) differ(1);
        return;
    }
    if (ours == nullptr) {
        const StandardNode& root = *reading.root;
        if (root.kind != StandardNode::Kind::Scalar || !is_null_text(root.value)) differ(root.line);
        return;
    }
    Agreement().compare(*ours, *reading.root);
}

}  // namespace oxlet::trimvault
