#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "CalibrationType.hpp"

// The calibration document: root -> section per calibration type -> named
// set -> "white_tresh" / "black_tresh". These functions hold the file-format
// rules and the operations on a loaded document; TrimVault loads the file,
// applies one of them and, for a store, replaces the file.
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
// the node is a handle into its document. Throws YAML::BadSubscript when the
// section is a scalar, or "default" is a scalar or a sequence, and
// YAML::BadConversion when a legacy threshold is not a number.
void migrate_legacy_thresholds(YAML::Node section);

// Reading. Lookups never change the document, except for the migration of
// the section found (in memory only). A key whose value is null is present;
// a sequence holds no keys. A scalar on the way throws YAML::BadSubscript.

// The section of `type` after migration, or nothing when "root" or the
// section is absent. The handle shares `document`.
std::optional<YAML::Node> find_section(const YAML::Node& document, CalibrationType type);
// The set `set_name` of `section`, or nothing when it is absent.
std::optional<YAML::Node> find_set(const YAML::Node& section, const std::string& set_name);
// Whether `set` has both threshold keys, whatever their values.
bool has_threshold_keys(const YAML::Node& set);
// Names of the sets of `section` that are mappings, in document order. Throws
// YAML::BadConversion for a key that is neither a scalar nor null.
std::vector<std::string> set_names(const YAML::Node& section);

// Storing: sets the thresholds of `set_name` for `type` in `document`,
// creating "root", the section and the set as empty mappings after their
// siblings where absent and migrating the section first, and returns the text
// to write. A scalar or a sequence where a mapping is needed throws
// YAML::BadSubscript; a set name that is not UTF-8 and would not be written
// back unchanged throws std::runtime_error.
std::string store_thresholds(YAML::Node document, CalibrationType type, const std::string& set_name,
                             float white, float black);

// The document as the YAML emitter writes it, every collection in block
// style (those read in flow style are switched: the handle shares the
// document).
std::string emit_calibration_document(YAML::Node document);

}  // namespace oxlet::trimvault
