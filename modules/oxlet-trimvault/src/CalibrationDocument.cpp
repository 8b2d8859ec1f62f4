#include "CalibrationDocument.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "DataKept.hpp"
#include "NodeAccess.hpp"
#include "NodeWalk.hpp"
#include "ReaderAgreement.hpp"
#include "StandardReading.hpp"

namespace oxlet::trimvault {
namespace {

// Whether a key names the entry `name`: a scalar of that text, or a null
// key for "null" (yaml-cpp's own lookups never find a null key).
bool is_key(const YAML::detail::node& key, std::string_view name) {
    return (key.type() == YAML::NodeType::Scalar && key.scalar() == name) ||
           (key.type() == YAML::NodeType::Null && name == "null");
}
bool is_key(const YAML::Node& key, std::string_view name) { return is_key(*node_of(key), name); }

// YAML 1.1's merge key: a plain "<<" (or one tagged as a merge).
bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Merged mappings may include each other: a bound, not a set of those seen.
constexpr int kMergeDepth = 16;

std::optional<YAML::Node> find_threshold_in(const YAML::Node& map, const char* key, int depth) {
    if (std::optional<YAML::Node> own = find_entry(map, key)) return own;
    if (depth == 0 || !map.IsMap()) return std::nullopt;
    for (const auto& entry : map) {
        if (!is_merge_key(entry.first)) continue;
        if (entry.second.IsMap()) {
            if (auto merged = find_threshold_in(entry.second, key, depth - 1)) return merged;
        } else if (entry.second.IsSequence()) {
            for (const auto& base : entry.second) {
                if (!base.IsMap()) continue;
                if (auto merged = find_threshold_in(base, key, depth - 1)) return merged;
            }
        }
    }
    return std::nullopt;
}

// A scalar or null of its own, equal to `node`; a collection is kept.
YAML::Node own(const YAML::Node& node) {
    if (!node.IsScalar() && !node.IsNull()) return node;
    YAML::Node copy = node.IsNull() ? YAML::Node(YAML::NodeType::Null) : YAML::Node(node.Scalar());
    copy.SetTag(node.Tag());
    return copy;
}

// A copy of the mapping `map` (null or absent: an empty one) in which the
// first entry keyed `key` has `value` instead, in its place, or which ends
// with `key: value` when there is none, and which holds no entry keyed by one
// of `dropped`. Writing a new node instead of changing a shared one in place
// is what keeps everything else that shares it (through an alias) as it was.
// The copy shares the other keys and values with `map`, except that when
// `map` stays in the document elsewhere (`shared`) it gets scalars of its
// own, which would otherwise be written as anchors and aliases. yaml-cpp
// refuses a scalar; a sequence it would silently turn into a mapping of its
// indices, so it is refused the same way.
YAML::Node with_value(const YAML::Node& map, const std::string& key, const YAML::Node& value,
                      bool shared, std::initializer_list<const char*> dropped = {}) {
    if (map.IsScalar() || map.IsSequence()) throw YAML::BadSubscript(map.Mark(), key);
    YAML::Node copy = new_node_beside(map, YAML::NodeType::Map);
    bool placed = false;
    if (map.IsMap()) {
        copy.SetTag(map.Tag());
        for (const auto& entry : map) {
            if (std::any_of(dropped.begin(), dropped.end(),
                            [&](const char* name) { return is_key(entry.first, name); })) {
                continue;
            }
            const bool here = !placed && is_key(entry.first, key);
            const YAML::Node& kept = here ? value : entry.second;
            if (shared) {
                copy.force_insert(own(entry.first), here ? kept : own(kept));
            } else {
                copy.force_insert(entry.first, kept);
            }
            placed = placed || here;
        }
    }
    if (!placed) {
        // A new key is a string, so written to read as one ("!": as if quoted).
        YAML::Node name(key);
        name.SetTag("!");
        copy.force_insert(name, value);
    }
    return copy;
}

// `set` with both thresholds set, white first (so in this order in a new set).
YAML::Node with_thresholds(const YAML::Node& set, float white, float black, bool shared) {
    return with_value(with_value(set, kWhiteKey, YAML::Node(threshold_text(white)), shared), kBlackKey,
                      YAML::Node(threshold_text(black)), false);
}

std::string line_of(const YAML::Mark& mark) {
    return mark.is_null() ? std::string() : " (again on line " + std::to_string(mark.line + 1) + ")";
}

}  // namespace

std::string section_key(CalibrationType type) {
    switch (static_cast<std::int32_t>(type)) {
        case IR_SENSOR:
            return "ir-calibration";
        case CAMERA:
            return "cam-calibration";
        default:
            return "unknown-calibration";
    }
}

std::optional<YAML::Node> find_entry(const YAML::Node& map, const std::string& name) {
    if (map.IsScalar()) throw YAML::BadSubscript(map.Mark(), name);
    if (!map.IsMap()) return std::nullopt;
    // Over yaml-cpp's nodes: the handles of every entry before the one found
    // would cost more than the comparisons.
    for (const auto entry : *node_of(map)) {
        if (is_key(*entry.first, name)) return handle_beside(map, *entry.second);
    }
    return std::nullopt;
}

std::optional<YAML::Node> find_section(const YAML::Node& document, CalibrationType type) {
    const std::optional<YAML::Node> root = find_entry(document, kRootKey);
    if (!root) return std::nullopt;
    const std::optional<YAML::Node> section = find_entry(*root, section_key(type));
    if (!section) return std::nullopt;
    return migrate_legacy_thresholds(*section);
}

std::optional<YAML::Node> find_set(const YAML::Node& section, const std::string& set_name) {
    return find_entry(section, set_name);
}

std::optional<YAML::Node> find_threshold(const YAML::Node& set, const char* key) {
    return find_threshold_in(set, key, kMergeDepth);
}

bool has_threshold_keys(const YAML::Node& set) {
    return find_threshold(set, kWhiteKey) && find_threshold(set, kBlackKey);
}

std::vector<std::string> set_names(const YAML::Node& section) {
    std::vector<std::string> names;
    // A sequence holds no named sets.
    if (!section.IsMap()) return names;
    for (const auto& entry : section) {
        if (!entry.second.IsMap()) continue;
        if (entry.first.IsNull()) {
            names.emplace_back("null");
        } else if (entry.first.IsScalar()) {
            names.push_back(entry.first.Scalar());
        } else {
            throw YAML::TypedBadConversion<std::string>(entry.first.Mark());
        }
    }
    return names;
}

YAML::Node migrate_legacy_thresholds(const YAML::Node& section, bool shared) {
    const std::optional<YAML::Node> white = find_entry(section, kWhiteKey);
    const std::optional<YAML::Node> black = find_entry(section, kBlackKey);
    if (!white || !black || !white->IsScalar()) return section;
    const float white_value = threshold_value(*white);
    const float black_value = threshold_value(*black);
    const std::optional<YAML::Node> defaults = find_entry(section, "default");
    // Checked before anything changes: a read must fail the same way.
    if (defaults && (defaults->IsSequence() || defaults->IsScalar())) {
        throw YAML::BadSubscript(defaults->Mark(), std::string(kWhiteKey));
    }
    const YAML::Node set =
        with_thresholds(defaults ? *defaults : YAML::Node(), white_value, black_value, true);
    // Every legacy key goes, a key given twice included: one left behind
    // would be migrated over these values by the next operation.
    return with_value(section, "default", set, shared, {kWhiteKey, kBlackKey});
}

std::string store_thresholds(const std::optional<std::string>& text, CalibrationType type,
                             const std::string& set_name, float white, float black) {
    // yaml-cpp writes bytes that are not UTF-8 unchanged only in a plain
    // scalar, and no reader of YAML (a Unicode text) takes them.
    if (!is_valid_utf8(set_name)) throw StoreRefused("its name is not UTF-8");
    YAML::Node document;
    StandardReading old_reading;
    References references;
    if (text) {
        // yaml-cpp transcodes such a text, so the checks of quoted scalars
        // cannot find their source; the store would also change the encoding.
        if (!is_utf8_encoded(*text)) {
            throw StoreRefused("the file is UTF-16 or UTF-32 text, and a store writes UTF-8 only");
        }
        // Counted before yaml-cpp builds a node.
        try {
            old_reading = read_standard(*text, true);
        } catch (const TooLargeDocument& e) {
            throw StoreRefused(std::string("the file ") + e.what());
        }
        // Every document is parsed, so that a parse error comes first. A text
        // holds fewer documents than bytes, except where yaml-cpp finds them
        // without end.
        ParsedText parsed = parse_calibration_documents(*text, text->size() + 2, true);
        if (parsed.documents > 1) {
            throw StoreRefused(
                "the file holds more than one YAML document, and a store writes only one");
        }
        if (const std::optional<DuplicateKey>& twice = parsed.repeated_key) {
            throw StoreRefused("the file holds the key '" + twice->key + "' twice in one mapping" +
                               line_of(twice->mark) +
                               ", and YAML readers differ in which one they take");
        }
        document = std::move(parsed.document);
        references = std::move(parsed.references);
        if (old_reading.depth > kMaxStoreDepth) {
            throw StoreRefused("the file nests collections more than " + std::to_string(kMaxStoreDepth) +
                               " levels deep");
        }
        try {
            // Not UTF-8, no YAML reader takes the text: the new text is
            // refused as such, or, where those bytes were in a comment, holds
            // what yaml-cpp read.
            if (is_valid_utf8(*text)) check_readers_agree(document, old_reading);
            check_no_merge_above_sections(old_reading);
        } catch (const std::runtime_error& e) {
            throw StoreRefused(e.what());
        }
    }
    const std::string key = section_key(type);
    // The mappings on the way to the set, each to be written anew with one
    // entry replaced; one that stays in the document elsewhere (reached more
    // than once, or under one that is) is "shared".
    struct Step {
        YAML::Node map;
        std::string key;
        bool shared;
    };
    std::vector<Step> steps;
    bool above = false;
    // Handles are re-seated, never assigned: assigning a YAML::Node changes
    // the node it refers to.
    std::optional<YAML::Node> at(document);
    const auto down = [&](const std::string& name) {
        above = above || references.count(identity(*at)) != 0;
        steps.push_back({*at, name, above});
        at.emplace(find_entry(steps.back().map, name).value_or(YAML::Node()));
    };
    down(kRootKey);
    down(key);
    const YAML::Node section = *at;
    above = above || references.count(identity(section)) != 0;
    at.emplace(migrate_legacy_thresholds(section, above));
    StoreChange change{key, set_name, white, black, std::nullopt};
    if (node_of(*at) != node_of(section)) {
        change.legacy = std::pair(threshold_value(*find_entry(section, kWhiteKey)),
                                  threshold_value(*find_entry(section, kBlackKey)));
    }
    down(set_name);
    std::optional<YAML::Node> stored(
        with_thresholds(*at, white, black, above || references.count(identity(*at)) != 0));
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        stored.emplace(with_value(step->map, step->key, *stored, step->shared));
    }

    // Without an alias in the text, no node is reached twice in the new
    // document either: each on the way is new, and each other one keeps its
    // one place. With one, the new document's own are counted, once.
    const References written = references.empty() ? References() : count_references(*stored);
    std::string out = emit_calibration_document(*stored, written);
    // Without its directive a YAML 1.1 file would be read by YAML 1.2 rules.
    if (old_reading.version) out = "%YAML " + *old_reading.version + "\n---\n" + out;
    if (out.size() > kMaxFileBytes) {
        throw StoreRefused("the new text would be " + std::to_string(out.size()) +
                           " bytes, more than the limit of " + std::to_string(kMaxFileBytes));
    }
    try {
        verify_emitted_text(out, *stored, written);
        const StandardReading new_reading = read_standard(out, true);
        if (new_reading.error)
            throw std::runtime_error("YAML readers would refuse the new text: " + *new_reading.error);
        if (!old_reading.error) check_data_kept(old_reading, new_reading, change);
    } catch (const std::runtime_error& e) {
        throw StoreRefused(e.what());
    }
    return out;
}

}  // namespace oxlet::trimvault
