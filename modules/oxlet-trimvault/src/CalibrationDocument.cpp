#include "CalibrationDocument.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <yaml-cpp/depthguard.h>

namespace oxlet::trimvault {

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

YAML::Node parse_calibration_text(const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp stops deep nesting itself (so the parser cannot exhaust the
        // stack) but labels it "bad file"; say what went wrong instead.
        throw YAML::ParserException(e.mark, "document nested too deeply");
    }
}

std::optional<YAML::Node> load_calibration_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) throw YAML::BadFile(path.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw YAML::BadFile(path.string());
    return parse_calibration_text(text);
}

namespace {

// parent[key] for writing. yaml-cpp refuses a scalar there but silently turns
// a sequence into a mapping of its indices, rewriting the user's data; refuse
// a sequence the same way.
YAML::Node entry_for_writing(YAML::Node parent, const std::string& key) {
    if (parent.IsSequence()) throw YAML::BadSubscript(parent.Mark(), key);
    return parent[key];
}

// entry_for_writing, made an empty mapping (after its siblings) when absent.
YAML::Node mapping_for_writing(YAML::Node parent, const std::string& key) {
    YAML::Node entry = entry_for_writing(parent, key);
    if (!entry.IsDefined()) entry = YAML::Node(YAML::NodeType::Map);
    return entry;
}

// Switches every collection under `document` to block style. A loop, not
// recursion: documents nest up to yaml-cpp's depth limit, and Python threads
// may run this on a small stack.
void set_block_style(const YAML::Node& document) {
    // Aliases share a node, and an anchored collection may even contain its
    // own alias: visit each node once. A node has no public identity, but its
    // (empty) scalar text is a member of it, so the text's address is one.
    std::unordered_set<const void*> visited;
    std::vector<YAML::Node> pending{document};
    while (!pending.empty()) {
        YAML::Node node = pending.back();
        pending.pop_back();
        if (!node.IsMap() && !node.IsSequence()) continue;
        if (!visited.insert(&node.Scalar()).second) continue;
        // An empty collection has no block form.
        node.SetStyle(node.size() == 0 ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
        for (const auto& entry : node) {
            if (node.IsMap()) {
                pending.push_back(entry.first);
                pending.push_back(entry.second);
            } else {
                pending.push_back(entry);
            }
        }
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        unsigned lowest = 0;  // smallest code point of this length: no overlong forms
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lowest = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lowest = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            lowest = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        if (length > text.size() - i) return false;
        unsigned code_point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
        if (code_point < lowest || code_point > 0x10FFFF || surrogate) return false;
        i += length;
    }
    return true;
}

// Whether `text` holds the set `set_name` of `type`.
bool holds_set(const std::string& text, CalibrationType type, const std::string& set_name) {
    const std::optional<YAML::Node> section = find_section(parse_calibration_text(text), type);
    return section && section->IsMap() && find_set(*section, set_name).has_value();
}

}  // namespace

void migrate_legacy_thresholds(YAML::Node section) {
    // Looked up through a const view: a non-const lookup would turn a
    // sequence into a mapping before anything is decided.
    const YAML::Node& view = section;
    const YAML::Node white = view[kWhiteKey];
    const YAML::Node black = view[kBlackKey];
    if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) return;
    const float white_value = white.as<float>();
    const float black_value = black.as<float>();
    YAML::Node defaults = section["default"];
    // Checked before anything changes: a read must fail the same way.
    if (defaults.IsSequence()) throw YAML::BadSubscript(defaults.Mark(), std::string(kWhiteKey));
    // yaml-cpp accepts a key twice in a mapping and remove() drops only the
    // first; a second legacy pair left behind would be migrated over these
    // values by the next operation, so a store of another set would change
    // what "default" reads.
    while (section.remove(kWhiteKey)) {
    }
    while (section.remove(kBlackKey)) {
    }
    defaults[kWhiteKey] = white_value;
    defaults[kBlackKey] = black_value;
}

std::optional<YAML::Node> find_section(const YAML::Node& document, CalibrationType type) {
    const YAML::Node root = document[kRootKey];
    if (!root.IsDefined()) return std::nullopt;
    const YAML::Node& root_view = root;
    YAML::Node section = root_view[section_key(type)];
    if (!section.IsDefined()) return std::nullopt;
    migrate_legacy_thresholds(section);
    return section;
}

std::optional<YAML::Node> find_set(const YAML::Node& section, const std::string& set_name) {
    YAML::Node set = section[set_name];
    if (!set.IsDefined()) return std::nullopt;
    return set;
}

bool has_threshold_keys(const YAML::Node& set) {
    return set[kWhiteKey].IsDefined() && set[kBlackKey].IsDefined();
}

std::vector<std::string> set_names(const YAML::Node& section) {
    std::vector<std::string> names;
    // A sequence holds no named sets.
    if (!section.IsMap()) return names;
    for (const auto& entry : section) {
        if (entry.second.IsMap()) names.push_back(entry.first.as<std::string>());
    }
    return names;
}

std::string store_thresholds(YAML::Node document, CalibrationType type, const std::string& set_name,
                             float white, float black) {
    // An empty document may be a handle without a node, whose copies would
    // each get a node of their own.
    if (document.IsNull()) document = YAML::Node(YAML::NodeType::Map);
    // Assigning to a looked-up handle fills that slot of the document.
    YAML::Node root = mapping_for_writing(document, kRootKey);
    YAML::Node section = mapping_for_writing(root, section_key(type));
    migrate_legacy_thresholds(section);
    YAML::Node set = mapping_for_writing(section, set_name);
    YAML::Node white_entry = entry_for_writing(set, kWhiteKey);
    white_entry = white;
    set[kBlackKey] = black;
    std::string text = emit_calibration_document(document);
    // yaml-cpp writes a name that is not UTF-8 unchanged only as a plain
    // scalar; where it has to quote the name, it replaces the bytes it cannot
    // decode, and the readings would land under another name, never to be
    // read back. Refuse that store instead of reporting success.
    if (!is_valid_utf8(set_name) && !holds_set(text, type, set_name)) {
        throw std::runtime_error("cannot store calibration set '" + set_name +
                                 "': its name is not UTF-8 and cannot be written unchanged");
    }
    return text;
}

std::string emit_calibration_document(YAML::Node document) {
    set_block_style(document);
    YAML::Emitter emitter;
    emitter << document;
    if (!emitter.good()) throw YAML::EmitterException(emitter.GetLastError());
    return std::string(emitter.c_str(), emitter.size());
}

}  // namespace oxlet::trimvault
