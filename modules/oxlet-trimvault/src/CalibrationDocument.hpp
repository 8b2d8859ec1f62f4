#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "CalibrationType.hpp"
#include "DocumentWriter.hpp"
#include "Limits.hpp"
#include "ReadBackCheck.hpp"
#include "TextChecks.hpp"
#include "Threshold.hpp"

// The calibration document: root -> section per calibration type -> named
// set -> "white_tresh" / "black_tresh". These functions hold the file-format
// rules and the operations on a document; TrimVault reads the file, applies
// one of them and, for a store, replaces the file.
namespace oxlet::trimvault {

inline constexpr const char* kRootKey = "root";
inline constexpr const char* kWhiteKey = "white_tresh";
inline constexpr const char* kBlackKey = "black_tresh";

// "ir-calibration", "cam-calibration", else "unknown-calibration".
std::string section_key(CalibrationType type);

// Reading. Lookups never change the document. A key whose value is null is
// present; a sequence holds no keys; a scalar on the way throws
// YAML::BadSubscript. Where a mapping holds a key twice, the first counts
// (what yaml-cpp's own lookups give). A null key is found under "null", the
// name set_names gives it.

// The first entry of `map` keyed `name`, or nothing.
std::optional<YAML::Node> find_entry(const YAML::Node& map, const std::string& name);

// The section of `type` after migration, or nothing when "root" or the
// section is absent. Shares every node but those migrated with `document`.
std::optional<YAML::Node> find_section(const YAML::Node& document, CalibrationType type);
// The set `set_name` of `section`, or nothing when it is absent.
std::optional<YAML::Node> find_set(const YAML::Node& section, const std::string& set_name);
// A threshold of `set` (kWhiteKey or kBlackKey): its own entry, else one that
// a merge key ("<<: *base", or a list of them, first wins) brings in.
std::optional<YAML::Node> find_threshold(const YAML::Node& set, const char* key);
// Whether `set` has both threshold keys, whatever their values.
bool has_threshold_keys(const YAML::Node& set);
// Names of the sets of `section` that are mappings, in document order; a
// null key is "null". Throws YAML::BadConversion for a collection key.
std::vector<std::string> set_names(const YAML::Node& section);

// Moves section-level thresholds of the older layout into the set "default"
// (legacy values win over an existing "default") and returns the section to
// use: `section` itself when there are none, else a new node that shares
// everything else (so that a section or set "default" shared through an
// alias keeps its values elsewhere); `shared` says that `section` stays in
// the document elsewhere, so that the new node needs scalars of its own.
// Throws YAML::BadSubscript when the
// section is a scalar, or "default" is a scalar or a sequence, and
// YAML::BadConversion when a legacy threshold is not a number.
YAML::Node migrate_legacy_thresholds(const YAML::Node& section, bool shared = false);

// A store that the file's content rules out; TrimVault names the set and the
// file around the reason.
class StoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Storing: the text to write for `text` (nothing: no file or zero bytes)
// with the thresholds of `set_name` for `type` set, creating "root", the
// section and the set as empty mappings after their siblings where absent
// and migrating the section first. Only the nodes on the way to the set are
// changed, as new nodes: what else shares them through an alias keeps its
// values. Throws YAML::ParserException for invalid YAML, YAML::BadSubscript
// for a scalar or a sequence where a mapping is needed, and StoreRefused for
// a text it cannot write back as it was (several documents, UTF-16 or
// UTF-32, a key twice in a mapping, a text yaml-cpp reads otherwise than
// libyaml does (check_readers_agree), a merge key in the document's mapping
// or in "root", nesting past kMaxStoreDepth), a set name that is not UTF-8,
// or a new text that would not read back as the document meant, by
// yaml-cpp (verify_emitted_text) or as data by other readers
// (check_data_kept). A "%YAML" directive of the text is kept. Throws
// TooLargeDocument for a text over kMaxEvents.
std::string store_thresholds(const std::optional<std::string>& text, CalibrationType type,
                             const std::string& set_name, float white, float black);

}  // namespace oxlet::trimvault
