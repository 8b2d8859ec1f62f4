#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "CalibrationType.hpp"

// The calibration document: root -> section per calibration type -> named
// set -> "white_tresh" / "black_tresh". These functions hold the file-format
// rules; TrimVault applies them per operation.
namespace oxlet::trimvault {

inline constexpr const char* kRootKey = "root";
inline constexpr const char* kWhiteKey = "white_tresh";
inline constexpr const char* kBlackKey = "black_tresh";

// "ir-calibration", "cam-calibration", else "unknown-calibration".
std::string section_key(CalibrationType type);

// First document of `text`; a text without a document gives a null node.
// Throws YAML::ParserException (with line and column) on invalid input.
YAML::Node parse_calibration_text(const std::string& text);

// The parsed file, or nothing when the file is missing or zero bytes.
// Throws std::filesystem::filesystem_error when the existence or size query
// fails, YAML::BadFile when the content cannot be read, and parse errors.
std::optional<YAML::Node> load_calibration_file(const std::filesystem::path& path);

// Moves section-level thresholds of the older layout into the set "default"
// (legacy values win over an existing "default"). Changes `section` in place:
// the node is a handle into its document.
void migrate_legacy_thresholds(YAML::Node section);

// The document as the YAML emitter writes it in block style.
std::string emit_calibration_document(const YAML::Node& document);

}  // namespace oxlet::trimvault
