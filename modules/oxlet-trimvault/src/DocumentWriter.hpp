#pragma once

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "NodeWalk.hpp"

// Writing a calibration document: the text yaml-cpp's emitter writes for it,
// written directly for the document of the ordinary shape (block
// collections of scalars and nulls under scalar keys, nothing shared, no
// explicit tag), else by yaml-cpp's emitter driven node by node.
namespace oxlet::trimvault {

// The document as the YAML emitter writes it, every non-empty collection in
// block style, a collection used as a key in explicit-key form ("? "), and a
// scalar that holds a character other readers take for a line break or a
// space (CR, NEL, no-break space, LS, PS, BOM) or one outside printable YAML
// double-quoted with every character past ASCII escaped, and a quoted
// scalar that would read as another type plain (needs_quotes) double-quoted.
std::string emit_calibration_document(const YAML::Node& document);
// The same, given the document's references (count_references).
std::string emit_calibration_document(const YAML::Node& document, const References& references);

// The same text, written by yaml-cpp's emitter alone; `references` are the
// document's (count_references).
std::string emit_through_emitter(const YAML::Node& document, const References& references);

// The same text for a document of the ordinary shape in which no node is
// reached twice, written directly: nothing for any other document. Scalars are written as they are where
// a test that accepts less than yaml-cpp does proves that the emitter writes them plain, else as the
// emitter writes them alone (emit_scalar), which is how it writes them in a block collection too; keys
// only the first way.
std::optional<std::string> write_ordinary_document(const YAML::Node& document);

// The non-specific tags: "?" (plain), "!" (quoted or block) and "" (made in
// memory). The emitter writes none of them and chooses the scalar style
// itself.
inline bool is_non_specific(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Whether a scalar `text` of tag `tag` must be written quoted to keep what
// readers read: it was quoted ("!") and its plain form is not that string
// under YAML 1.1 or 1.2 (plain_reads_as_string).
bool needs_quotes(const std::string& text, const std::string& tag);

// Writes the scalar `text` of tag `tag` to `emitter` as
// emit_calibration_document does: double-quoted where needs_quotes says so.
void emit_scalar(YAML::Emitter& emitter, const std::string& text, const std::string& tag);

}  // namespace oxlet::trimvault
