#pragma once

#include <string_view>

// What YAML readers take an untagged plain scalar for: the implicit types of
// YAML 1.1 and of YAML 1.2's core schema, in one table (PlainScalars.cpp).
// Tests: PlainScalars in tests/native/test_plain_scalars.cpp.
namespace oxlet::trimvault {

// The rules of one reader.
enum class Schema {
    Yaml11,        // YAML 1.1, as PyYAML resolves it
    Yaml12,        // YAML 1.2 core, as ruamel.yaml resolves it
    Yaml12Read11,  // ruamel.yaml's rules for a document under "%YAML 1.1"
};

enum class PlainType { String, Null, Bool, Int, Float, Merge, Value, Timestamp };

// The type `text`, written plain and untagged, has under `schema`.
PlainType resolve_plain(std::string_view text, Schema schema);

// Whether `text` written plain reads as that same string under every schema
// above; otherwise only a quoted form keeps it a string.
bool plain_reads_as_string(std::string_view text);

}  // namespace oxlet::trimvault
