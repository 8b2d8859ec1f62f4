#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "DuplicateKeys.hpp"
#include "NodeWalk.hpp"
#include "Utf8.hpp"

// Reading a calibration text with yaml-cpp, and the checks on the text that
// yaml-cpp does not make: quoted scalars it misreads, the encoding, further
// documents.
namespace oxlet::trimvault {

// The first document of `text` (a text without a document gives a handle
// without a node) and how many documents the text holds, counted up to
// `limit`, from one parse. Throws YAML::ParserException (with line and
// column) on invalid input in the documents counted, a quoted scalar left
// open included (yaml-cpp accepts one that a line break follows), and for a
// further document that YAML does not allow where yaml-cpp finds one (one
// that neither begins with "---" nor follows "...", or a directive not after
// "..."). Mends what yaml-cpp misreads in quoted scalars (see
// mended_quoted_scalar in the .cpp). (yaml-cpp finds no end of documents in
// some invalid texts, such as ", "; hence the limit, and no YAML::LoadAll.)
// With `find_repeated_keys`, also the first key found twice in a mapping of
// the first document. Throws TooLargeDocument once the first document has
// more than kMaxEvents events, before yaml-cpp builds more nodes.
struct ParsedText {
    YAML::Node document;
    std::size_t documents;
    References references;  // of the first document, from its aliases
    std::optional<DuplicateKey> repeated_key;
};
ParsedText parse_calibration_documents(const std::string& text, std::size_t limit,
                                       bool find_repeated_keys = false);

// The first document alone: parse_calibration_documents(text, 1).document.
YAML::Node parse_calibration_text(const std::string& text);

// The count alone, without building or mending the first document.
std::size_t count_documents(const std::string& text, std::size_t limit);

// Whether yaml-cpp reads `text` as UTF-8 (after an optional byte order
// mark); otherwise it takes it for UTF-16 or UTF-32 (a BOM, or zero bytes in
// the first four) and transcodes it, so that its marks do not point into
// `text`.
bool is_utf8_encoded(const std::string& text);

// Runs a yaml-cpp parse, reporting nesting past yaml-cpp's depth limit as the
// parse error it is (yaml-cpp labels it "bad file").
template <class Parse>
auto parse_checked(Parse parse) {
    try {
        return parse();
    } catch (const YAML::DeepRecursion& e) {
        throw YAML::ParserException(e.mark, "document nested too deeply");
    }
}

// Parser events, dropped: a parse for its errors and its documents only.
class DiscardEvents : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace oxlet::trimvault
