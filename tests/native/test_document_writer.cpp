#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "CalibrationDocument.hpp"
#include "DocumentWriter.hpp"
#include "NodeWalk.hpp"

using namespace oxlet::trimvault;

// The direct writer against yaml-cpp's emitter: for a document of the
// ordinary shape the same bytes, for any other nothing (and the emitter's
// text from emit_calibration_document).
namespace {

std::string through_emitter(const YAML::Node& document) {
    return emit_through_emitter(document, count_references(document));
}

// Expects the direct writer to write `document` as the emitter does; with
// `ordinary` false, to leave it to the emitter.
void expect_written_as_the_emitter_writes(const YAML::Node& document, bool ordinary,
                                          const std::string& what) {
    const std::string expected = through_emitter(document);
    const std::optional<std::string> direct = write_ordinary_document(document);
    if (ordinary) {
        ASSERT_TRUE(direct.has_value()) << what;
        EXPECT_EQ(*direct, expected) << what;
    } else {
        EXPECT_FALSE(direct.has_value()) << what;
    }
    EXPECT_EQ(emit_calibration_document(document), expected) << what;
}

YAML::Node map_of(const YAML::Node& key, const YAML::Node& value) {
    YAML::Node map(YAML::NodeType::Map);
    map.force_insert(key, value);
    return map;
}

YAML::Node sequence_of(const YAML::Node& entry) {
    YAML::Node sequence(YAML::NodeType::Sequence);
    sequence.push_back(entry);
    return sequence;
}

// Scalars on either side of what the emitter writes plain, and those it
// escapes.
const std::vector<std::string> kBoundaryScalars = {
    "",
    "~",
    "null",
    "Null",
    "NULL",
    "nULL",
    "true",
    "False",
    "yes",
    "-",
    "-x",
    "- x",
    "--",
    "-1",
    "+",
    "+1",
    ".",
    "...",
    "---",
    "-.inf",
    ".nan",
    "0.5",
    "9.99999975e-06",
    ":",
    "a:b",
    "a: b",
    "a:",
    "#",
    "a#b",
    "a #b",
    "# a",
    "?",
    "? ",
    "?x",
    "x ",
    " x",
    "a b",
    "a  b",
    "\t",
    "a\tb",
    "\n",
    "a\nb",
    "\r",
    "'",
    "a'b",
    "\"",
    "&a",
    "*a",
    "!t",
    "%x",
    "@x",
    "`x",
    "|",
    ">",
    "{",
    "}",
    "[",
    "]",
    ",",
    "a,b",
    "\xC3\xA9",
    "\xE6\x97\xA5",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE2\x80\xA8",
    "\xEF\xBB\xBF",
    "\\N",
    "\\_",
    "a\\b",
    "\x01",
    "\x7F",
    "/path/x",
    "set_0",
    "ir-calibration",
    std::string(1024, 'k'),
    std::string(1025, 'k'),
    std::string(2000, 'v') + " x",
    std::string(1100, ' ') + "y",
};

}  // namespace

// Nesting, empty collections at each level, nulls, the empty document.
TEST(WriteOrdinaryDocument, WritesTheEmittersLayoutForEveryNesting) {
    const char* texts[] = {
        "",
        "~",
        "x",
        "{}",
        "[]",
        "{a: ~}",
        "[~, ~]",
        "{a: {}, b: [], c: ~}",
        "[{}, [], ~, [[]], [{}], {e: {}}, {e: []}]",
        "{a: [{b: 1}, [c]], n: ~, m: {}, s: []}",
        "[{a: 1, b: {c: 2, d: [x, y]}}, [1, [2, 3]], {}, []]",
        "[[{a: [[b]]}]]",
        "{a: {b: {c: [{d: e, f: [g, {h: [i, [j]]}]}]}}}",
        "- - - - deep\n",
        "root:\n  ir-calibration:\n    set0: {white_tresh: 0.5, black_tresh: 0.25}\n"
        "    set1: {white_tresh: 1, black_tresh: 2}\n  cam-calibration: {}\n",
    };
    for (const char* text : texts) {
        expect_written_as_the_emitter_writes(parse_calibration_text(text), true, text);
    }
}

// A value or entry scalar is written as it is, or as the emitter writes it
// alone; a key only as it is, so any other key leaves the whole document to
// the emitter, as does a key over 1024 characters (an explicit key).
TEST(WriteOrdinaryDocument, WritesEveryScalarAsTheEmitterDoes) {
    const YAML::Node value("v");
    for (const std::string& text : kBoundaryScalars) {
        const YAML::Node scalar(text);
        const std::string what = std::string(1, '\'').append(text, 0, 40).append(1, '\'');
        expect_written_as_the_emitter_writes(scalar, true, what + " at the root");
        expect_written_as_the_emitter_writes(map_of(YAML::Node("k"), scalar), true,
                                             what + " as a value");
        expect_written_as_the_emitter_writes(sequence_of(scalar), true, what + " as an entry");
        expect_written_as_the_emitter_writes(sequence_of(map_of(YAML::Node("k"), scalar)), true,
                                             what + " in a mapping in a sequence");
        const YAML::Node keyed = map_of(scalar, value);
        const bool written = write_ordinary_document(keyed).has_value();
        expect_written_as_the_emitter_writes(keyed, written, what + " as a key");
        expect_written_as_the_emitter_writes(map_of(YAML::Node("k"), keyed), written,
                                             what + " as a key below");
    }
    // The keys the store itself writes, and the longest simple key.
    for (const std::string& key :
         std::vector<std::string>{"root", "ir-calibration", "set 7", "white_tresh", "-x", "a.b/c+d",
                                  std::string(1024, 'k')}) {
        EXPECT_TRUE(write_ordinary_document(map_of(YAML::Node(key), value)).has_value()) << key;
    }
    for (const std::string& key : std::vector<std::string>{"", "null", "~", "- x", "a: b", "x ",
                                                           "\xC3\xA9", std::string(1025, 'k')}) {
        EXPECT_FALSE(write_ordinary_document(map_of(YAML::Node(key), value)).has_value()) << key;
    }
}

// Explicit tags, collection and null keys: left to the emitter.
TEST(WriteOrdinaryDocument, LeavesEveryOtherShapeToTheEmitter) {
    const char* texts[] = {
        "a: !t v\n",    "a: !!str 3\n",    "!t {a: 1}\n", "a: !t []\n",      "- !t ~\n",
        "? [x]\n: 1\n", "? {x: 1}\n: 1\n", "~: 1\n",      "a: {? ~\n: 1}\n", "!k k: 1\n",
    };
    for (const char* text : texts) {
        expect_written_as_the_emitter_writes(parse_calibration_text(text), false, text);
    }
}

// A document that shares a node goes to the emitter, for its anchors.
TEST(EmitCalibrationDocument, LeavesADocumentThatSharesANodeToTheEmitter) {
    for (const char* text : {"x: &m {a: 1}\ny: *m\n", "a: &s v\nb: *s\n", "&r [*r]\n"}) {
        const YAML::Node document = parse_calibration_text(text);
        const std::string written = emit_calibration_document(document);
        EXPECT_EQ(written, through_emitter(document)) << text;
        EXPECT_NE(written.find("&1"), std::string::npos) << written;
    }
}

namespace {

// A random document: nested mappings and sequences, empty ones, nulls and
// scalars, keys mostly plain and now and then one the writer leaves to the
// emitter.
class DocumentGenerator {
public:
    explicit DocumentGenerator(unsigned seed) : random_(seed) {}

    YAML::Node document() { return node(0); }

private:
    YAML::Node node(int depth) {
        const unsigned kind = depth >= 4 ? 2 + below(3) : below(6);
        switch (kind) {
            case 0:
            case 1: {
                YAML::Node map(YAML::NodeType::Map);
                for (unsigned n = below(4); n > 0; --n)
                    map.force_insert(YAML::Node(key()), node(depth + 1));
                return map;
            }
            case 2: {
                YAML::Node sequence(YAML::NodeType::Sequence);
                for (unsigned n = below(4); n > 0; --n) sequence.push_back(node(depth + 1));
                return sequence;
            }
            case 3:
                return YAML::Node(YAML::NodeType::Null);
            default:
                return YAML::Node(scalar());
        }
    }

    std::string key() {
        if (below(40) == 0) return kBoundaryScalars[below(kBoundaryScalars.size())];
        std::string text(1, 'k');
        return text.append(word("abcxyz019_.-/+ ")).append(1, 'y');
    }

    std::string scalar() {
        if (below(3) == 0) return kBoundaryScalars[below(kBoundaryScalars.size())];
        return word(below(2) == 0 ? "abz09.-+_/ " : "ab09 -:#?!&*'\"\\~,[]{}|>%@`\t\n\xC3\xA9");
    }

    std::string word(const std::string& alphabet) {
        std::string text;
        for (unsigned n = below(8); n > 0; --n) text += alphabet[below(alphabet.size())];
        return text;
    }

    unsigned below(std::size_t bound) { return static_cast<unsigned>(random_() % bound); }

    std::mt19937 random_;
};

}  // namespace

TEST(WriteOrdinaryDocument, WritesGeneratedDocumentsAsTheEmitterDoes) {
    DocumentGenerator generate(20240611);
    int written = 0;
    constexpr int kDocuments = 3000;
    for (int i = 0; i < kDocuments; ++i) {
        const YAML::Node document = generate.document();
        const std::string expected = through_emitter(document);
        if (const std::optional<std::string> direct = write_ordinary_document(document)) {
            ++written;
            ASSERT_EQ(*direct, expected) << "document " << i;
        }
        ASSERT_EQ(emit_calibration_document(document), expected) << "document " << i;
    }
    // Most of them of the ordinary shape: the comparison is not left to the
    // emitter alone.
    EXPECT_GT(written, kDocuments * 3 / 4);
}
