/*
 * Pulls libyaml's events for a text one at a time and turns those of the first document into
 * linked StandardNodes. read_standard runs the loop: it counts events, holds nesting to the limit,
 * notes the version directive and, when building, passes the first document's events to a Builder.
 * The Builder resolves each alias to its anchor's node and keeps the open collections on a stack,
 * so they are completed from the inside out. The nodes live in the reading's deque, and root and
 * children point into it.
 */
#include "StandardReading.hpp"

#include <unordered_map>

#include <yaml.h>

#include "Limits.hpp"

namespace oxlet::trimvault {
namespace {

// An absent tag or anchor is a null pointer in libyaml and becomes the empty string.
std::string text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

std::string describe(const yaml_parser_t& parser) {
    std::string what = parser.problem != nullptr ? parser.problem : "invalid YAML";
    if (parser.context != nullptr) what = std::string(parser.context) + ": " + what;
    return what + " (line " + std::to_string(parser.problem_mark.line + 1) + ")";
}

class Builder {
public:
    explicit Builder(StandardReading& reading) : reading_(reading) {}

    // Takes one event of the first document.
    void take(const yaml_event_t& event) {
        const std::size_t line = event.start_mark.line + 1;
        switch (event.type) {
            case YAML_ALIAS_EVENT: {
                const auto found = anchors_.find(text_of(event.data.alias.anchor));
                // libyaml refuses none: an alias to no anchor is for the reader.
                if (found == anchors_.end()) throw Unresolved{line};
                place(*found->second);
                break;
            }
            case YAML_SCALAR_EVENT: {
                StandardNode& node = begin(event.data.scalar.anchor, event.data.scalar.tag, line);
                // Taken by length, because the escape "\0" can put a zero byte inside a value.
                node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                                  event.data.scalar.length);
                node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && node.tag.empty();
                place(node);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool map = event.type == YAML_MAPPING_START_EVENT;
                StandardNode& node =
                    map ? begin(event.data.mapping_start.anchor, event.data.mapping_start.tag, line)
                        : begin(event.data.sequence_start.anchor, event.data.sequence_start.tag, line);
                node.kind = map ? StandardNode::Kind::Mapping : StandardNode::Kind::Sequence;
                // For [a, [b, c]] the outer list opens at 0 and the inner at 1, after a. The inner
                // end takes slots 1 and 2, removes them and puts its own node in slot 1, so the
                // outer end finds a and the inner list.
                open_.push_back({&node, pending_.size()});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                const Open open = open_.back();
                // Popped before place(), which takes an empty open_ to mean that this collection
                // is the root.
                open_.pop_back();
                // Each collection's entries are gathered on one stack and
                // copied once, at its end, at their final size.
                const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(open.first);
                open.node->children.assign(first, pending_.end());
                pending_.erase(first, pending_.end());
                place(*open.node);
                break;
            }
            default:
                break;
        }
    }

    struct Unresolved {
        std::size_t line;
    };

private:
    StandardNode& begin(const yaml_char_t* anchor, const yaml_char_t* tag, std::size_t line) {
        // A deque keeps its elements in place as it grows at the end, so the pointers in children,
        // anchors_ and open_ stay valid.
        StandardNode& node = reading_.nodes.emplace_back();
        node.id = reading_.nodes.size() - 1;
        node.tag = text_of(tag);
        node.line = line;
        if (anchor != nullptr) {
            node.anchored = true;
            // Entered when the node begins, so an alias inside the anchored collection finds it
            // too, and children may form a cycle. A name used again replaces the earlier one: in
            // [&a 1, *a, &a 2, *a] the aliases give 1, then 2.
            anchors_[text_of(anchor)] = &node;
        }
        return node;
    }

    void place(const StandardNode& node) {
        if (open_.empty()) {
            reading_.root = &node;
        } else {
            pending_.push_back(&node);
        }
    }

    // A collection being read, and where its entries begin in pending_.
    struct Open {
        StandardNode* node;
        std::size_t first;
    };

    StandardReading& reading_;
    std::vector<Open> open_;
    std::vector<const StandardNode*> pending_;
    std::unordered_map<std::string, const StandardNode*> anchors_;
};

struct Parser {
    yaml_parser_t parser;
    Parser() { yaml_parser_initialize(&parser); }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Frees the event at the end of each turn of the loop, also on continue, break or a throw, so the
// Builder must copy the strings it keeps.
struct Event {
    yaml_event_t event;
    ~Event() { yaml_event_delete(&event); }
};

}  // namespace

StandardReading read_standard(const std::string& text, bool build) {
    StandardReading reading;
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Builder builder(reading);
    std::size_t documents = 0;
    std::size_t depth = 0;
    for (;;) {
        Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) {
            reading.error = describe(p.parser);
            break;
        }
        const yaml_event_type_t type = e.event.type;
        // The stream's start and end are not counted: the text "a" makes 3 events, the document's
        // start, the scalar and the document's end.
        if (type == YAML_STREAM_END_EVENT) break;
        if (type == YAML_STREAM_START_EVENT) continue;
        if (++reading.events > kMaxEvents) {
            throw too_many_events();
        }
        if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
            // Depth kMaxDepth itself still passes. A collection is placed only at its end, so
            // stopping here in the first document leaves root null: that alone does not mean an
            // empty text.
            if (++depth > kMaxDepth) {
                reading.too_deep_line = e.event.start_mark.line + 1;
                break;
            }
            if (depth > reading.depth) reading.depth = depth;
        } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
            --depth;
        }
        if (type == YAML_DOCUMENT_START_EVENT) {
            ++documents;
            const yaml_version_directive_t* version = e.event.data.document_start.version_directive;
            if (documents == 1 && version != nullptr) {
                reading.version = std::to_string(version->major) + "." + std::to_string(version->minor);
            }
            continue;
        }
        // Later documents still go through the counting and depth checks above, and libyaml's
        // errors in them are still reported; they just add no nodes.
        if (!build || documents != 1) continue;
        try {
            builder.take(e.event);
        } catch (const Builder::Unresolved& unresolved) {
            // Reported like a refusal by libyaml. Only a build looks aliases up, so without one
            // such a text gives no error here.
            reading.error =
                "an alias names no anchor before it (line " + std::to_string(unresolved.line) + ")";
            break;
        }
    }
    // Moving a reading keeps the nodes where they are; in a copy, root and children would still
    // point into the source.
    return reading;
}

}  // namespace oxlet::trimvault
