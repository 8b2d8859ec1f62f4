#include "TrimVault.hpp"

#include <optional>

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
    replace_file_contents(file_path_, emit_calibration_document(document), replace_options_);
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
