#include "CalibrationDocument.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <yaml-cpp/depthguard.h>

namespace oxlet::trimvault {

std::string section_key(CalibrationType type) {
    switch (static_cast<std::int32_t>(type)) {
        case IR_SENSOR: return "ir-calibration";
        case CAMERA: return "cam-calibration";
        default: return "unknown-calibration";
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

void migrate_legacy_thresholds(YAML::Node section) {
    // Looked up through a const view: a non-const lookup would turn a
    // sequence into a mapping before anything is decided.
    const YAML::Node& view = section;
    const YAML::Node white = view[kWhiteKey];
    const YAML::Node black = view[kBlackKey];
    if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) return;
    const float white_value = white.as<float>();
    const float black_value = black.as<float>();
    // yaml-cpp accepts a key twice in a mapping and remove() drops only the
    // first; a second legacy pair left behind would be migrated over these
    // values by the next operation, so a store of another set would change
    // what "default" reads.
    while (section.remove(kWhiteKey)) {
    }
    while (section.remove(kBlackKey)) {
    }
    YAML::Node defaults = section["default"];
    defaults[kWhiteKey] = white_value;
    defaults[kBlackKey] = black_value;
}

std::string emit_calibration_document(const YAML::Node& document) {
    YAML::Emitter emitter;
    emitter << document;
    if (!emitter.good()) throw YAML::EmitterException(emitter.GetLastError());
    return std::string(emitter.c_str(), emitter.size());
}

}  // namespace oxlet::trimvault
