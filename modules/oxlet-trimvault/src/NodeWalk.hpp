#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "NodeAccess.hpp"

// The two ways the calibration code walks a loaded document, each written
// once: every node in no order (walk_nodes), and every node in the order the
// emitter writes it and the parser reads it back (NodeCursor, and
// DocumentCursor over it). Loops, not recursion: documents nest up to
// yaml-cpp's depth limit, and Python threads may run this on a small stack.
namespace oxlet::trimvault {

// A node has no public identity, but its (empty, for a collection) scalar
// text is a member of it, so the text's address is one. Aliases share it.
inline const void* identity(const YAML::Node& node) { return &node.Scalar(); }
inline const void* identity(const YAML::detail::node& node) { return &node.scalar(); }

// Node identities met in one pass over a document: open addressing in one
// array, so that a node costs no allocation of its own.
class IdentitySet {
public:
    // Adds `id`; false when it was there already.
    bool insert(const void* id) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot(id, mask);; i = (i + 1) & mask) {
            if (slots_[i] == id) return false;
            if (slots_[i] == nullptr) {
                slots_[i] = id;
                ++size_;
                return true;
            }
        }
    }

private:
    static std::size_t slot(const void* id, std::size_t mask) {
        // Nodes lie at least 8 bytes apart: the low bits say little.
        const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(id) * 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(bits >> 32) & mask;
    }

    void grow() {
        std::vector<const void*> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
        old.swap(slots_);
        size_ = 0;
        for (const void* id : old) {
            if (id != nullptr) insert(id);
        }
    }

    std::vector<const void*> slots_;
    std::size_t size_ = 0;
};

// How many places each node reached more than once occupies in a document
// (the root's own place included); a node not in it is reached once.
using References = std::unordered_map<const void*, int>;

// Calls visit(node, first) for each place a node occurs under `document`
// (aliases included), in no particular order; `first` is true the first time
// a node is met, and only then are a collection's entries visited (an
// anchored one may even contain its own alias).
template <class Visit>
void walk_nodes(const YAML::Node& document, Visit visit) {
    IdentitySet met;
    std::vector<YAML::Node> pending{document};
    while (!pending.empty()) {
        const YAML::Node node = pending.back();
        pending.pop_back();
        const bool first = met.insert(identity(node));
        visit(node, first);
        if (!first) continue;
        if (node.IsMap()) {
            for (const auto& entry : node) {
                pending.push_back(entry.first);
                pending.push_back(entry.second);
            }
        } else if (node.IsSequence()) {
            for (const auto& entry : node) pending.push_back(entry);
        }
    }
}

// The nodes of a document in document order: the root, then for a mapping
// each key and its value, for a sequence each entry, and an End step when a
// collection has no entry left. The caller decides which collections are
// entered (`enter`, right after next() has returned it): an alias is not.
// Over yaml-cpp's nodes themselves, for the passes over every node.
class NodeCursor {
public:
    enum class Role { Root, Key, Value, Entry, End };
    struct Step {
        const YAML::detail::node* node;  // for End, the collection that ends; null
                                         // only for the root of a handle without a node
        Role role;
    };

    explicit NodeCursor(const YAML::detail::node* root) : root_(root) {}

    // The next step, or nothing after the root and everything entered has
    // been walked.
    std::optional<Step> next() {
        if (open_.empty()) {
            if (root_given_) return std::nullopt;
            root_given_ = true;
            return Step{root_, Role::Root};
        }
        Open& top = open_.back();
        if (top.value != nullptr) {
            const Step step{top.value, Role::Value};
            top.value = nullptr;
            return step;
        }
        if (top.next == top.end) {
            const Step step{top.node, Role::End};
            open_.pop_back();
            return step;
        }
        const auto entry = *top.next;
        ++top.next;
        if (entry.pNode != nullptr) return Step{entry.pNode, Role::Entry};
        top.value = entry.second;
        return Step{entry.first, Role::Key};
    }

    // Walks the entries of `collection` (the node just returned) next.
    void enter(const YAML::detail::node& collection) {
        open_.push_back({&collection, collection.begin(), collection.end(), nullptr});
    }

    bool finished() const { return root_given_ && open_.empty(); }

private:
    struct Open {
        const YAML::detail::node* node;
        YAML::detail::const_node_iterator next;
        YAML::detail::const_node_iterator end;
        const YAML::detail::node* value;  // of the key just returned
    };

    const YAML::detail::node* root_;
    bool root_given_ = false;
    std::vector<Open> open_;
};

// NodeCursor with handles, for code that works with them.
class DocumentCursor {
public:
    using Role = NodeCursor::Role;
    struct Step {
        YAML::Node node;  // for End, the collection that ends
        Role role;
    };

    explicit DocumentCursor(const YAML::Node& document)
        : document_(document), nodes_(node_of(document)) {}

    std::optional<Step> next() {
        const std::optional<NodeCursor::Step> step = nodes_.next();
        if (!step) return std::nullopt;
        if (step->node == nullptr) return Step{document_, step->role};
        return Step{handle_beside(document_, *step->node), step->role};
    }

    void enter(const YAML::Node& collection) { nodes_.enter(*node_of(collection)); }

    bool finished() const { return nodes_.finished(); }

private:
    YAML::Node document_;
    NodeCursor nodes_;
};

// The References of `document`, from a walk over it.
inline References count_references(const YAML::Node& document) {
    References counts;
    walk_nodes(document, [&](const YAML::Node& node, bool) { ++counts[identity(node)]; });
    std::erase_if(counts, [](const auto& entry) { return entry.second == 1; });
    return counts;
}

}  // namespace oxlet::trimvault
