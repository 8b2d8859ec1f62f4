#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/yaml.h>

// The two ways the calibration code walks a loaded document, each written
// once: every node in no order (walk_nodes), and every node in the order the
// emitter writes it and the parser reads it back (DocumentCursor). Loops, not
// recursion: documents nest up to yaml-cpp's depth limit, and Python threads
// may run this on a small stack.
namespace oxlet::trimvault {

// A node has no public identity, but its (empty, for a collection) scalar
// text is a member of it, so the text's address is one. Aliases share it.
inline const void* identity(const YAML::Node& node) { return &node.Scalar(); }

// Calls visit(node, first) for each place a node occurs under `document`
// (aliases included), in no particular order; `first` is true the first time
// a node is met, and only then are a collection's entries visited (an
// anchored one may even contain its own alias).
template <class Visit>
void walk_nodes(const YAML::Node& document, Visit visit) {
    std::unordered_set<const void*> met;
    std::vector<YAML::Node> pending{document};
    while (!pending.empty()) {
        const YAML::Node node = pending.back();
        pending.pop_back();
        const bool first = met.insert(identity(node)).second;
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
class DocumentCursor {
public:
    enum class Role { Root, Key, Value, Entry, End };
    struct Step {
        YAML::Node node;  // for End, the collection that ends
        Role role;
    };

    explicit DocumentCursor(const YAML::Node& document) : document_(document) {}

    // The next step, or nothing after the root and everything entered has
    // been walked.
    std::optional<Step> next() {
        if (open_.empty()) {
            if (root_given_) return std::nullopt;
            root_given_ = true;
            return Step{document_, Role::Root};
        }
        Open& top = open_.back();
        if (top.value) {
            Step step{*top.value, Role::Value};
            top.value.reset();
            return step;
        }
        if (top.next == top.end) {
            Step step{top.node, Role::End};
            open_.pop_back();
            return step;
        }
        if (top.node.IsMap()) {
            Step step{top.next->first, Role::Key};
            top.value = top.next->second;
            ++top.next;
            return step;
        }
        Step step{*top.next, Role::Entry};
        ++top.next;
        return step;
    }

    // Walks the entries of `collection` (the node just returned) next.
    void enter(const YAML::Node& collection) {
        open_.push_back({collection, collection.begin(), collection.end(), std::nullopt});
    }

    bool finished() const { return root_given_ && open_.empty(); }

private:
    struct Open {
        YAML::Node node;
        YAML::const_iterator next;
        YAML::const_iterator end;
        std::optional<YAML::Node> value;  // of the key just returned
    };

    YAML::Node document_;
    bool root_given_ = false;
    std::vector<Open> open_;
};

}  // namespace oxlet::trimvault
