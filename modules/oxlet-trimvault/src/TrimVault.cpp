#include "TrimVault.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "CalibrationDocument.hpp"
#include "logging/Filter.hpp"

namespace oxlet::trimvault {
namespace {

// The section of `type` after migration, or nothing when the file, "root" or
// the section is absent. The handle shares `document`.
std::optional<YAML::Node> find_section(const std::filesystem::path& path, CalibrationType type,
                                       YAML::Node& document) {
    std::optional<YAML::Node> loaded = load_calibration_file(path);
    if (!loaded) return std::nullopt;
    document = *loaded;
    // Const lookups: reading must not reshape what it looks at (a non-const
    // lookup turns a sequence into a mapping of indices).
    const YAML::Node& view = document;
    const YAML::Node root = view[kRootKey];
    if (!root.IsDefined()) return std::nullopt;
    YAML::Node section = root[section_key(type)];
    if (!section.IsDefined()) return std::nullopt;
    migrate_legacy_thresholds(section);
    return section;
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

// Whether `text` holds the set `set_name` in the section `section`.
bool holds_set(const std::string& text, const std::string& section, const std::string& set_name) {
    const YAML::Node document = parse_calibration_text(text);
    const YAML::Node root = document[kRootKey];
    if (!root.IsMap()) return false;
    const YAML::Node sections = root[section];
    return sections.IsMap() && sections[set_name].IsDefined();
}

}  // namespace

TrimVault& TrimVault::instance() {
    static TrimVault vault("./vantor.calibration.yml");
    return vault;
}

TrimVault::TrimVault(std::filesystem::path file_path, ReplaceOptions replace_options)
    : file_path_(std::move(file_path)), replace_options_(replace_options) {}

void TrimVault::store_readings(float black_threshold, float white_threshold, CalibrationType type,
                               const std::string& set_name) {
    YAML::Node document = load_calibration_file(file_path_).value_or(YAML::Node());
    // A missing level is created as an empty mapping after its siblings;
    // assigning to the looked-up handle fills that slot of the document.
    YAML::Node root = document[kRootKey];
    if (!root.IsDefined()) root = YAML::Node(YAML::NodeType::Map);
    YAML::Node section = root[section_key(type)];
    if (!section.IsDefined()) section = YAML::Node(YAML::NodeType::Map);
    migrate_legacy_thresholds(section);
    YAML::Node set = section[set_name];
    if (!set.IsDefined()) set = YAML::Node(YAML::NodeType::Map);
    set[kWhiteKey] = white_threshold;
    set[kBlackKey] = black_threshold;
    const std::string text = emit_calibration_document(document);
    // yaml-cpp writes a name that is not UTF-8 unchanged only as a plain
    // scalar; where it has to quote the name, it replaces the bytes it cannot
    // decode, and the readings would land under another name, never to be
    // read back. Refuse that store instead of reporting success.
    if (!is_valid_utf8(set_name) && !holds_set(text, section_key(type), set_name)) {
        throw std::runtime_error("cannot store calibration set '" + set_name +
                                 "': its name is not UTF-8 and cannot be written unchanged");
    }
    replace_file_contents(file_path_, text, replace_options_);
}

std::vector<float> TrimVault::get_readings(CalibrationType type, const std::string& set_name) const {
    YAML::Node document;
    std::optional<YAML::Node> section = find_section(file_path_, type, document);
    if (!section) return {0.0f, 0.0f};
    const YAML::Node& section_view = *section;
    YAML::Node set = section_view[set_name];
    if (!set.IsDefined()) return {0.0f, 0.0f};

    // Non-const lookups here: a missing threshold then reads as a node
    // without value, whose conversion fails as "bad conversion".
    YAML::Node white = set[kWhiteKey];
    const std::string message = white.IsDefined() ? white.Scalar() : std::string();
    if (logging::is_enabled_for(logging::Level::info, __FILE__)) {
        logging::log_filtered(logging::Level::info, __FILE__, message);
    }
    const float white_value = white.as<float>();
    const float black_value = set[kBlackKey].as<float>();
    return {white_value, black_value};
}

bool TrimVault::has_readings(CalibrationType type, const std::string& set_name) const {
    YAML::Node document;
    std::optional<YAML::Node> section = find_section(file_path_, type, document);
    if (!section) return false;
    const YAML::Node& section_view = *section;
    const YAML::Node set = section_view[set_name];
    if (!set.IsDefined()) return false;
    return set[kWhiteKey].IsDefined() && set[kBlackKey].IsDefined();
}

std::vector<std::string> TrimVault::get_set_names(CalibrationType type) const {
    YAML::Node document;
    std::optional<YAML::Node> section = find_section(file_path_, type, document);
    std::vector<std::string> names;
    // A sequence or a scalar holds no named sets (a scalar section has
    // already failed the migration lookup).
    if (!section || !section->IsMap()) return names;
    for (const auto& entry : *section) {
        if (entry.second.IsMap()) names.push_back(entry.first.as<std::string>());
    }
    return names;
}

}  // namespace oxlet::trimvault
