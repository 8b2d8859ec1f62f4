#include "TrimVault.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "AtomicFile.hpp"
#include "CalibrationDocument.hpp"
#include "logging/Filter.hpp"

namespace oxlet::trimvault {
namespace {

// The section of `type` in the file, or nothing when the file, "root" or the
// section is absent.
std::optional<YAML::Node> load_section(const std::filesystem::path& path, CalibrationType type) {
    const std::optional<YAML::Node> document = load_calibration_file(path);
    if (!document) return std::nullopt;
    return find_section(*document, type);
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
    // Locked from the read to the rename: a store of another process cannot
    // slip in between and be overwritten with what was read before it.
    AtomicFile file(file_path_, replace_options_);
    const std::optional<std::string> text = read_calibration_file(file_path_);
    const YAML::Node document = text ? parse_calibration_text(*text) : YAML::Node();
    // Only the first document would be written back: refuse, as for a list
    // where a mapping is needed, rather than delete the others.
    if (text && count_documents(*text, 2) > 1) {
        throw std::runtime_error(
            "cannot store calibration set '" + set_name + "' in '" + file_path_.string() +
            "': the file holds more than one YAML document, and a store writes only one");
    }
    file.replace(store_thresholds(document, type, set_name, white_threshold, black_threshold));
}

std::vector<float> TrimVault::get_readings(CalibrationType type, const std::string& set_name) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return {0.0f, 0.0f};
    std::optional<YAML::Node> set = find_set(*section, set_name);
    if (!set) return {0.0f, 0.0f};

    // Non-const lookups here: a missing threshold then reads as a node
    // without value, whose conversion fails as "bad conversion".
    YAML::Node white = (*set)[kWhiteKey];
    const std::string message = white.IsDefined() ? white.Scalar() : std::string();
    if (logging::is_enabled_for(logging::Level::info, __FILE__)) {
        logging::log_filtered(logging::Level::info, __FILE__, message);
    }
    const float white_value = threshold_value(white);
    const float black_value = threshold_value((*set)[kBlackKey]);
    return {white_value, black_value};
}

bool TrimVault::has_readings(CalibrationType type, const std::string& set_name) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return false;
    const std::optional<YAML::Node> set = find_set(*section, set_name);
    return set && has_threshold_keys(*set);
}

std::vector<std::string> TrimVault::get_set_names(CalibrationType type) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return {};
    return set_names(*section);
}

}  // namespace oxlet::trimvault
