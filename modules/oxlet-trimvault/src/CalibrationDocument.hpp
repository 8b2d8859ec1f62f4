#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// Throws YAML::ParserException (with line and column) on invalid input,
// a quoted scalar left open included (yaml-cpp accepts one that a line break
// follows). A quoted scalar of white space and n >= 2 line breaks reads as
// YAML folds it, n - 1 newlines (yaml-cpp reads it as empty).
YAML::Node parse_calibration_text(const std::string& text);

// How many documents `text` holds, counted up to `limit`. Throws
// YAML::ParserException for an invalid document within the limit. (yaml-cpp
// finds no end of documents in some invalid texts, such as ", "; hence the
// limit, and no YAML::LoadAll.)
std::size_t count_documents(const std::string& text, std::size_t limit);

// The file's text, or nothing when the file is missing or zero bytes.
// Throws std::filesystem::filesystem_error when the existence or size query
// fails and YAML::BadFile when the content cannot be read.
std::optional<std::string> read_calibration_file(const std::filesystem::path& path);

// The first document of the file (read_calibration_file, then
// parse_calibration_text), or nothing when the file is missing or zero bytes.
std::optional<YAML::Node> load_calibration_file(const std::filesystem::path& path);

// A threshold scalar as a 32-bit float. Accepts what yaml-cpp's stream-based
// conversion accepts under libstdc++ (decimal and exponent forms with an
// optional sign, trailing white space, ".inf", "+.inf", "-.inf" and ".nan" in
// their three spellings), independently of the C++ library and the locale;
// nothing when `text` is not such a number or overflows a float.
std::optional<float> parse_threshold(std::string_view text);
// The value of a threshold node. Throws YAML::BadConversion ("bad
// conversion") when the node is not a scalar or not a number.
float threshold_value(const YAML::Node& node);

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
// YAML::BadSubscript. Throws std::runtime_error when the text would not read
// back as exactly this document (verify_emitted_text), and in particular for
// a set name that is not UTF-8 and would not be written back unchanged.
std::string store_thresholds(YAML::Node document, CalibrationType type, const std::string& set_name,
                             float white, float black);

// The document as the YAML emitter writes it, every non-empty collection in
// block style, a collection used as a key in explicit-key form ("? ").
std::string emit_calibration_document(const YAML::Node& document);

// Throws std::runtime_error unless `text` parses as one document equal to
// `document`: the same structure, keys in the same order, the same scalar
// texts and explicit tags, and the same nodes shared through aliases.
void verify_emitted_text(const std::string& text, const YAML::Node& document);

}  // namespace oxlet::trimvault
