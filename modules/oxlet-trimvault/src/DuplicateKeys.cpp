/*
 * Compares the keys of a mapping only when it closes, on the tail of a shared stack, so each close
 * needs its own earlier open and the nodes must keep their texts until then.
 */
#include "DuplicateKeys.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace oxlet::trimvault {

void OpenMappingKeys::add(const YAML::detail::node& key) {
    if (key.type() == YAML::NodeType::Null) {
        // The flag keeps a null key distinct from an empty scalar.
        keys_.push_back({true, {}, keys_.size(), &key});
    } else if (key.type() == YAML::NodeType::Scalar) {
        keys_.push_back({false, key.scalar(), keys_.size(), &key});
    }
}

const YAML::detail::node* OpenMappingKeys::close() {
    const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(starts_.back());
    starts_.pop_back();
    const auto same = [](const Key& a, const Key& b) { return a.null == b.null && a.text == b.text; };
    const YAML::detail::node* twice = nullptr;
    if (keys_.end() - first == 2) {
        if (same(first[0], first[1])) twice = first[1].node;
    } else if (keys_.end() - first > 2) {
        // Of equal keys, the first two in the mapping come first.
        std::sort(first, keys_.end(), [](const Key& a, const Key& b) {
            // Order breaks ties because std::sort is not stable: b, a, b, a sorts to a(1), a(3),
            // b(0), b(2), giving the a added at 3.
            return std::tie(a.null, a.text, a.order) < std::tie(b.null, b.text, b.order);
        });
        const auto found = std::adjacent_find(first, keys_.end(), same);
        if (found != keys_.end()) twice = std::next(found)->node;
    }
    // Leaves the enclosing mapping's keys last again.
    keys_.erase(first, keys_.end());
    return twice;
}

}  // namespace oxlet::trimvault
