#pragma once

#include <utility>

#include <yaml-cpp/yaml.h>

// yaml-cpp's nodes behind a YAML::Node handle, and handles made for them.
// The handles' iterators make two handles (each a reference to the
// document's memory) for every entry they pass; the code that looks at every
// node of a document reads the nodes themselves.
namespace oxlet::trimvault {
struct NodeAccess;
}  // namespace oxlet::trimvault

// yaml-cpp reaches a handle's node and memory, and makes a handle for a node,
// only in its own builder and in the friends of YAML::Node. Every
// YAML::as_if<T, S> is such a friend, so this one, for a type of ours, gets
// there. If yaml-cpp drops that friendship, this stops compiling; the marks
// it lets the builder set are checked by
// ParseCalibrationText.BuildsTheDocumentYamlLoadBuilds.
template <>
struct YAML::as_if<oxlet::trimvault::NodeAccess, void> {
    static const YAML::detail::node* node(const YAML::Node& handle) { return handle.m_pNode; }
    static const YAML::detail::shared_memory_holder& memory(const YAML::Node& handle) {
        return handle.m_pMemory;
    }
    static YAML::Node wrap(YAML::detail::node& node, YAML::detail::shared_memory_holder memory) {
        return YAML::Node(node, std::move(memory));
    }
};

namespace oxlet::trimvault {

using NodeAccessor = YAML::as_if<NodeAccess, void>;

// The node of `handle`; null for a handle without one (YAML::Node()).
inline const YAML::detail::node* node_of(const YAML::Node& handle) { return NodeAccessor::node(handle); }

// A handle for `node`, a node of the document of `near`. A handle only
// reads its node; nothing here changes one through it.
inline YAML::Node handle_beside(const YAML::Node& near, const YAML::detail::node& node) {
    return NodeAccessor::wrap(const_cast<YAML::detail::node&>(node), NodeAccessor::memory(near));
}

// A new node of `type` in the memory of `near`'s document (its own memory
// when `near` has none). Placed in that document it merges no memories:
// yaml-cpp copies every node of the document into the memory of a node from
// elsewhere.
inline YAML::Node new_node_beside(const YAML::Node& near, YAML::NodeType::value type) {
    const YAML::detail::shared_memory_holder& memory = NodeAccessor::memory(near);
    if (!memory) return YAML::Node(type);
    YAML::detail::node& node = memory->create_node();
    node.set_type(type);
    return NodeAccessor::wrap(node, memory);
}

}  // namespace oxlet::trimvault
