#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "CalibrationDocument.hpp"
#include "NodeWalk.hpp"

using namespace oxlet::trimvault;

TEST(SectionKey, EveryTypeValueHasASection) {
    EXPECT_EQ(section_key(IR_SENSOR), "ir-calibration");
    EXPECT_EQ(section_key(CAMERA), "cam-calibration");
    for (int value : {2, 7, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        EXPECT_EQ(section_key(static_cast<CalibrationType>(value)), "unknown-calibration") << value;
    }
}

TEST(ParseCalibrationText, UsesOnlyTheFirstDocument) {
    // The second document is not even valid YAML: it must never be read.
    YAML::Node doc = parse_calibration_text("root: {a: 1}\n---\n[unclosed\n");
    EXPECT_EQ(doc["root"]["a"].as<int>(), 1);
}

// The nodes are built from the parser's events rather than by YAML::Load:
// the same graph, marks (which error messages quote), tags and styles.
TEST(ParseCalibrationText, BuildsTheDocumentYamlLoadBuilds) {
    const char* texts[] = {
        "root:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n",
        "a: &x [1, !t two, ~]\nb: *x\n? [k]\n: &y {c: *x}\nd: *y\n",
        "- &r [*r]\n- !!str 3\n- |\n  block\n",
        "\xEF\xBB\xBFk: v\n",
        "just text",
        "",
    };
    const auto same = [](const YAML::Node& ours, const YAML::Node& loaded) {
        return ours.Type() == loaded.Type() && ours.Tag() == loaded.Tag() &&
               ours.Style() == loaded.Style() && ours.Mark().pos == loaded.Mark().pos &&
               ours.Mark().line == loaded.Mark().line && ours.Mark().column == loaded.Mark().column &&
               (!ours.IsScalar() || ours.Scalar() == loaded.Scalar());
    };
    for (const char* text : texts) {
        const YAML::Node loaded = YAML::Load(text);
        const YAML::Node ours = parse_calibration_text(text);
        EXPECT_EQ(ours.is(ours), loaded.is(loaded)) << text;  // a handle without a node
        DocumentCursor left(ours), right(loaded);
        std::map<const void*, const void*> pairs;  // the sharing must match too
        while (true) {
            const auto a = left.next();
            const auto b = right.next();
            ASSERT_EQ(a.has_value(), b.has_value()) << text;
            if (!a) break;
            ASSERT_EQ(a->role, b->role) << text;
            if (a->role == DocumentCursor::Role::End) continue;
            ASSERT_TRUE(same(a->node, b->node)) << text << " at pos " << a->node.Mark().pos;
            const auto [known, first] = pairs.emplace(identity(a->node), identity(b->node));
            ASSERT_EQ(known->second, identity(b->node)) << text;
            if (first && (a->node.IsMap() || a->node.IsSequence())) {
                left.enter(a->node);
                right.enter(b->node);
            }
        }
    }
}

// The document and the count come from one parse, and the rules on further
// documents hold after a built first one.
TEST(ParseCalibrationDocuments, GivesTheFirstDocumentAndTheCount) {
    const ParsedText two = parse_calibration_documents("a: 1\n---\nb: 2\n", 9);
    EXPECT_EQ(two.documents, 2u);
    EXPECT_EQ(two.document["a"].Scalar(), "1");
    EXPECT_FALSE(two.document["b"]);
    const ParsedText none = parse_calibration_documents("# only a comment\n", 9);
    EXPECT_EQ(none.documents, 0u);
    EXPECT_FALSE(none.document.is(none.document));
    EXPECT_THROW(parse_calibration_documents("word1  # comment\nword2\n", 9), YAML::ParserException);
    EXPECT_THROW(parse_calibration_documents("a: 1\n---\n[unclosed\n", 9), YAML::ParserException);
}

// Well-formed UTF-8 wherever a character stands after a run of ASCII, which
// is passed eight bytes at a time.
TEST(IsValidUtf8, JudgesEveryCharacterAfterAnyRunOfAscii) {
    const std::pair<const char*, bool> characters[] = {
        {"a", true},
        {"\xc3\xa9", true},
        {"\xe2\x80\xa8", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\x80", false},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe2\x28\xa1", false},
    };
    for (std::size_t run = 0; run <= 17; ++run) {
        for (const auto& [character, valid] : characters) {
            const std::string text = std::string(run, 'x') + character + std::string(run % 3, 'y');
            EXPECT_EQ(is_valid_utf8(text), valid) << run << " " << text;
        }
    }
}

// A store learns from the parse which key a mapping holds twice: the same
// comparison as ever (texts, whatever their style; nulls alike; collections
// not compared), each mapping on its own however they nest.
TEST(ParseCalibrationDocuments, FindsAKeyGivenTwiceInAMappingAsTheKeysArrive) {
    struct Case {
        const char* text;
        const char* key;  // nothing: none twice
        int line;
    };
    const Case cases[] = {
        {"a: 1\nb: 2\n", nullptr, 0},
        {"a: 1\na: 2\n", "a", 2},
        {"x: {a: 1, b: 2}\ny: {a: 3, b: 4}\n", nullptr, 0},
        {"a: {x: 1, y: {x: 2}}\nb: 1\na: 3\n", "a", 3},
        {"a: {x: 1, x: 2}\na: 3\n", "x", 1},  // the mapping that ends first
        {"b: 1\na: 1\nb: 2\na: 2\n", "a", 4},
        {"'a': 1\n\"a\": 2\n", "a", 2},
        {"? ~\n: 1\n? ~\n: 2\n", "null", 3},
        {"~: 1\n'null': 2\n", nullptr, 0},  // a null and a text
        {"~: 1\nNULL: 2\n", "null", 2},
        {"k: &a x\n*a : 1\nx: 2\n", "x", 3},
        {"? [a]\n: 1\n? [a]\n: 2\n", nullptr, 0},
        {"- {a: 1}\n- {a: 1, b: 2, a: 3}\n", "a", 2},
    };
    for (const Case& c : cases) {
        const ParsedText parsed = parse_calibration_documents(c.text, 9, true);
        ASSERT_EQ(parsed.repeated_key.has_value(), c.key != nullptr) << c.text;
        if (!c.key) continue;
        EXPECT_EQ(parsed.repeated_key->key, c.key) << c.text;
        EXPECT_EQ(parsed.repeated_key->mark.line + 1, c.line) << c.text;
        // Only a store asks.
        EXPECT_FALSE(parse_calibration_documents(c.text, 9).repeated_key.has_value()) << c.text;
    }
}

// The aliases the parse sees give the same references as a walk over the
// document, and none where the text has no alias.
TEST(ParseCalibrationDocuments, GivesTheReferencesAWalkCounts) {
    const char* texts[] = {
        "a: 1\nb: [x, {c: d}]\n",      "a: &x [1]\nb: *x\nc: *x\n", "&r [*r, *r]\n",
        "a: &s v\nb: *s\nc: &t w\n",   "a: &x 1\nb: &x 2\nc: *x\n", "? &k a\n: *k\n",
        "a: &m {b: &n [*n]}\nc: *m\n",
    };
    for (const char* text : texts) {
        const ParsedText parsed = parse_calibration_documents(text, 9);
        EXPECT_EQ(parsed.references, count_references(parsed.document)) << text;
    }
    EXPECT_TRUE(parse_calibration_documents(texts[0], 9).references.empty());
    EXPECT_EQ(parse_calibration_documents(texts[1], 9).references.size(), 1u);
}

TEST(CountDocuments, CountsUpToTheLimit) {
    EXPECT_EQ(count_documents("a: 1\n---\nb: 2\n", 2), 2u);
    EXPECT_EQ(count_documents("a: 1\n---\n", 2), 2u);  // an empty second one
    EXPECT_EQ(count_documents("a: 1\n...\n", 2), 1u);
    EXPECT_EQ(count_documents("# only a comment\n", 2), 0u);
    EXPECT_EQ(count_documents("---\na\n---\nb\n---\nc\n", 9), 3u);
    EXPECT_EQ(count_documents("a: 1\n...\nb: 2\n", 9), 2u);  // a bare document after the end marker
    EXPECT_THROW(count_documents("root: {a: 1}\n---\n[unclosed\n", 2), YAML::ParserException);
    // Where yaml-cpp finds a further document that YAML does not allow: in
    // ", " without end, after a comment inside a plain scalar, at a
    // directive without an end marker before it.
    for (const char* text : {", ", "word1  # comment\nword2\n", "a\n%YAML 1.2\n---\nb\n"}) {
        EXPECT_THROW(count_documents(text, 9), YAML::ParserException) << text;
    }
}

TEST(ParseCalibrationText, NoDocumentGivesNull) {
    EXPECT_TRUE(parse_calibration_text("# only a comment\n\n").IsNull());
}

TEST(ParseCalibrationText, InvalidYamlReportsLineAndColumn) {
    try {
        parse_calibration_text("root:\n  a: [1, 2\n  b: 3\n");
        FAIL() << "no parse error";
    } catch (const YAML::ParserException& e) {
        EXPECT_GT(e.mark.line, 0);
        EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("column "), std::string::npos) << e.what();
    }
}

TEST(ParseCalibrationText, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string cases[] = {
        std::string(100000, '['),
        std::string(100000, '{'),
        [] {
            std::string s;
            for (int i = 0; i < 100000; ++i) s += "- ";
            return s + "x\n";
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 3000; ++i) s += std::string(i, ' ') + "a:\n";
            return s;
        }(),
    };
    for (const auto& text : cases) {
        try {
            parse_calibration_text(text);
            FAIL() << "deep document accepted";
        } catch (const YAML::ParserException& e) {
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
        }
    }
    // A reasonable depth still parses.
    EXPECT_TRUE(parse_calibration_text(std::string(100, '[') + std::string(100, ']')).IsSequence());
}

TEST(MigrateLegacyThresholds, MovesSectionThresholdsIntoANewDefaultSetAtTheEnd) {
    YAML::Node doc = parse_calibration_text(
        "white_tresh: 0.5\narena: {white_tresh: 1, black_tresh: 2}\nblack_tresh: 0.25\n");
    EXPECT_EQ(emit_calibration_document(migrate_legacy_thresholds(doc)),
              "arena:\n  white_tresh: 1\n  black_tresh: 2\n"
              "default:\n  white_tresh: 0.5\n  black_tresh: 0.25");
}

TEST(MigrateLegacyThresholds, LegacyValuesOverwriteAnExistingDefaultInPlace) {
    YAML::Node doc = parse_calibration_text(
        "default:\n  note: kept\n  black_tresh: 9\n  white_tresh: 8\n"
        "arena: {}\nwhite_tresh: 0.5\nblack_tresh: 0.25\n");
    EXPECT_EQ(emit_calibration_document(migrate_legacy_thresholds(doc)),
              "default:\n  note: kept\n  black_tresh: 0.25\n  white_tresh: 0.5\narena: {}");
}

TEST(MigrateLegacyThresholds, RemovesEveryLegacyKeyOfASectionThatHasThemTwice) {
    // Found by the fuzz target: the second pair survived and a later
    // operation migrated it over the first.
    YAML::Node doc = parse_calibration_text(
        "white_tresh: 0.8\nblack_tresh: 0.2\narena:\nwhite_tresh: 0.5\nblack_tresh: 0.25\n");
    const YAML::Node migrated = migrate_legacy_thresholds(doc);
    EXPECT_EQ(emit_calibration_document(migrated),
              "arena: ~\ndefault:\n  white_tresh: 0.800000012\n  black_tresh: 0.200000003");
    EXPECT_EQ(migrate_legacy_thresholds(migrated)["default"]["white_tresh"].as<float>(), 0.8f);
}

TEST(MigrateLegacyThresholds, FiresOnlyForAScalarWhiteAndBothKeys) {
    const char* untouched[] = {
        "white_tresh: 0.5\n",                       // black missing
        "black_tresh: 0.5\n",                       // white missing
        "white_tresh: [0.5]\nblack_tresh: 0.25\n",  // white not a scalar
        "white_tresh: {v: 1}\nblack_tresh: 0.25\n",
        "white_tresh: ~\nblack_tresh: 0.25\n",  // null is not a scalar
        "set: {white_tresh: 1, black_tresh: 2}\n",
    };
    for (const char* text : untouched) {
        YAML::Node doc = parse_calibration_text(text);
        const std::string before = emit_calibration_document(doc);
        EXPECT_EQ(emit_calibration_document(migrate_legacy_thresholds(doc)), before) << text;
    }
}

TEST(MigrateLegacyThresholds, NonNumericThresholdsAreConversionErrors) {
    for (const char* text :
         {"white_tresh: high\nblack_tresh: 0.25\n", "white_tresh: 0.5\nblack_tresh: [1]\n",
          "white_tresh: 0.5\nblack_tresh: ~\n"}) {
        YAML::Node doc = parse_calibration_text(text);
        EXPECT_THROW(migrate_legacy_thresholds(doc), YAML::BadConversion) << text;
    }
}

TEST(MigrateLegacyThresholds, AScalarSectionIsASubscriptError) {
    EXPECT_THROW(migrate_legacy_thresholds(parse_calibration_text("just text")), YAML::BadSubscript);
}

TEST(EmitCalibrationDocument, FloatsUseNineSignificantDigitsAndYamlSpecialSpellings) {
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"},
        {0.25f, "0.25"},
        {0.8f, "0.800000012"},
        {0.35f, "0.349999994"},
        {0.00001f, "9.99999975e-06"},
        {1.0f, "1"},
        {0.0f, "0"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::quiet_NaN(), ".nan"},
        {std::numeric_limits<float>::infinity(), ".inf"},
        {-std::numeric_limits<float>::infinity(), "-.inf"},
    };
    for (const auto& [value, text] : cases) {
        YAML::Node doc;
        doc["v"] = value;
        EXPECT_EQ(emit_calibration_document(doc), std::string("v: ") + text);
        const float back = parse_calibration_text(emit_calibration_document(doc))["v"].as<float>();
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(back, value) << text;  // nine digits tell every float apart
        }
    }
}

TEST(EmitCalibrationDocument, EveryCollectionInBlockStyleAliasesAndCyclesIncluded) {
    const std::pair<const char*, const char*> cases[] = {
        {"root: {a: {w: 1}, l: [1, [2]], e: {}, n: []}",
         "root:\n  a:\n    w: 1\n  l:\n    - 1\n    -\n      - 2\n  e: {}\n  n: []"},
        {"x: &m {a: 1}\ny: *m", "x: &1\n  a: 1\ny: *1"},
        // An anchored sequence that holds itself: walked once, not forever.
        {"&s [1, *s]", "&1\n- 1\n- *1"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(emit_calibration_document(parse_calibration_text(text)), expected) << text;
    }
}

// yaml-cpp accepts a quoted scalar left open when a line break follows it
// (the scalar swallows the rest of the file); it must be a parse error at its
// opening quote. Quotes that are closed, or not quotes at all, must not be.
TEST(QuotedScalars, AnUnclosedQuoteIsAParseErrorAtItsOpeningQuote) {
    struct Case {
        const char* text;
        int line, column;  // 1-based, as in the message
    };
    const Case unclosed[] = {
        {"a: \"abc\nroot:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n", 1,
         4},
        {"a: 'abc\nb: 1\n", 1, 4},
        {"x: 1\nk: &a !t # note\n  \"abc\n", 3, 3},
        {"\xEF\xBB\xBFk: 'abc\n", 1, 4},  // the byte order mark is not counted
        {"- a\n- \"b\n", 2, 3},
        {"\"key\n: 1\n", 1, 1},
    };
    for (const auto& c : unclosed) {
        try {
            parse_calibration_text(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const YAML::ParserException& e) {
            EXPECT_EQ(e.mark.line + 1, c.line) << c.text;
            EXPECT_EQ(e.mark.column + 1, c.column) << c.text;
            EXPECT_NE(std::string(e.what()).find("end of quoted scalar not found"), std::string::npos)
                << e.what();
        }
    }

    const std::pair<const char*, const char*> closed[] = {
        {"a: \"x\\\"y\\\\\"\n", "x\"y\\"},
        {"a: 'it''s'\n", "it's"},
        {"a: \"multi\n  line\"\n", "multi line"},
        {"a: don't\n", "don't"},
        {"a: b\"c\n", "b\"c"},
        {"a: 1 # \"comment\nb: x\n", "1"},
        {"a: |\n  \"x\n", "\"x\n"},
        {"a: !<tag:x,1> &n 'v'\n", "v"},
        {"{a: 'v', b: \"w\"}\n", "v"},
    };
    for (const auto& [text, a] : closed) {
        EXPECT_EQ(parse_calibration_text(text)["a"].Scalar(), a) << text;
    }
}

// The document parsed from `text` and the text the store would write for it.
std::pair<YAML::Node, std::string> parsed_and_emitted(const char* text) {
    YAML::Node doc = parse_calibration_text(text);
    return {doc, emit_calibration_document(doc)};
}

// yaml-cpp reads a quoted scalar of white space and n >= 2 line breaks as
// empty; YAML folds it into n - 1 newlines (one break alone is a space).
TEST(QuotedScalars, LineBreaksOnlyFoldAsYamlSays) {
    const std::pair<const char*, const char*> cases[] = {
        {"k: '\n\n  '\n", "\n"},
        {"k: \"\n\n\n\"\n", "\n\n"},
        {"k: ' \r\n\r\n'\n", "\n"},
        {"k: '\n  '\n", " "},
        {"k: ''\n", ""},
        {"k: \"\\\n\n\"\n", "\n"},
        {"k: &a '\n\n'\nl: *a\n", "\n"},
    };
    for (const auto& [text, value] : cases) {
        const auto [doc, out] = parsed_and_emitted(text);
        EXPECT_EQ(doc["k"].Scalar(), value) << text;
        // Written back as a value that reads the same.
        EXPECT_EQ(parse_calibration_text(out)["k"].Scalar(), value) << out;
    }
}

TEST(EmitCalibrationDocument, ACollectionKeyIsWrittenInExplicitFormWithItsAnchor) {
    const std::pair<const char*, const char*> cases[] = {
        {"? &a [x]\n: 1\nb: *a\n", "? &1\n  - x\n: 1\nb: *1"},
        {"? &a {x: 1, y: 2}\n: 1\nb: *a\n", "? &1\n  x: 1\n  y: 2\n: 1\nb: *1"},
        {"? [x]\n: 1\n", "? - x\n: 1"},  // anchor without alias: none written
        {"? {x: 1}\n: {p: q}\n", "? x: 1\n: p: q"},
        {"? !t [x]\n: 1\n", "? !<!t>\n  - x\n: 1"},
        {"? []\n: 1\n", "? []\n: 1"},
        {"a: &k [x]\n*k : 2\n", "a: &1\n  - x\n*1 : 2"},
    };
    for (const auto& [text, expected] : cases) {
        const auto [doc, out] = parsed_and_emitted(text);
        EXPECT_EQ(out, expected) << text;
        EXPECT_NO_THROW(verify_emitted_text(out, doc)) << out;
    }
}

// The check before a file is replaced: anything the text would not give back.
TEST(VerifyEmittedText, RefusesEveryDifferenceFromTheDocument) {
    const YAML::Node doc = parse_calibration_text("a: &s [1, 'x']\nb: *s\nc: {d: !t v, e: ~}\n");
    EXPECT_NO_THROW(verify_emitted_text(emit_calibration_document(doc), doc));
    EXPECT_NO_THROW(verify_emitted_text("{a: &q [1, x], b: *q, c: {d: !t v, e: null}}", doc));
    const char* differing[] = {
        "a: &1 [1, y]\nb: *1\nc: {d: !t v, e: ~}",     // a scalar
        "a: &1 [1, x]\nb: *1\nc: {d: v, e: ~}",        // a tag
        "a: &1 [1, x]\nb: *1\nc: {d: !t v, e: ''}",    // null against empty text
        "a: [1, x]\nb: [1, x]\nc: {d: !t v, e: ~}",    // an alias lost
        "a: &1 [1, x]\nb: *1\nc: {e: ~, d: !t v}",     // key order
        "a: &1 [1, x]\nb: *1\nc: {d: !t v}",           // a key lost
        "a: &1 [1, x, 2]\nb: *1\nc: {d: !t v, e: ~}",  // an entry added
        "a: &1 [1, x]\nb: *1\nc: [d, e]",              // a mapping turned list
        "a: &1 [1, x]\nb: *1\nc: {d: !t v, e: ~}\n---\nz: 1",
        "&1\n  - x\n: 1\n",
    };
    for (const char* text : differing) {
        EXPECT_THROW(verify_emitted_text(text, doc), std::runtime_error) << text;
    }
    // Two nodes read back as one.
    const YAML::Node two = parse_calibration_text("a: [1]\nb: [1]\n");
    EXPECT_THROW(verify_emitted_text("a: &1 [1]\nb: *1\n", two), std::runtime_error);
    // Text that is not UTF-8, and a key twice (readers differ in which they
    // take), even where the text reads back as the document.
    const YAML::Node odd = parse_calibration_text("a: \"\xff\"\nb: 1\nb: 2\n");
    const auto refusal = [&](const std::string& text) {
        try {
            verify_emitted_text(text, odd);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_NE(refusal("a: \"\xff\"\nb: 1\nb: 2\n").find("would not be UTF-8"), std::string::npos);
    const YAML::Node twice = parse_calibration_text("b: 1\n? ~\n: 2\nb: 3\n~: 4\n");
    try {
        verify_emitted_text(emit_calibration_document(twice), twice);
        ADD_FAILURE() << "a key twice accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("would hold a key twice"), std::string::npos) << e.what();
    }
}

// Each mapping is checked on its own for a key twice, however they nest.
TEST(VerifyEmittedText, RefusesAKeyTwiceInAnyMappingAndOnlyThere) {
    const YAML::Node apart = parse_calibration_text("a: {b: 1, c: {b: 2}}\nc: [{b: 3}, {b: 4}]\n");
    EXPECT_NO_THROW(verify_emitted_text(emit_calibration_document(apart), apart));
    for (const char* text : {"a: {x: 1, y: {x: 2}, x: 3}\n", "- [{k: 1, j: 2, k: 3}]\n"}) {
        const YAML::Node twice = parse_calibration_text(text);
        try {
            verify_emitted_text(emit_calibration_document(twice), twice);
            ADD_FAILURE() << "a key twice accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("would hold a key twice"), std::string::npos)
                << e.what();
        }
    }
}

namespace {

std::uint32_t bits(float value) {
    std::uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

}  // namespace

// What the development build's yaml-cpp conversion (libstdc++ streams)
// accepted, recorded before thresholds were taken off the streams; libc++'s
// streams take "0x10" and refuse subnormals.
TEST(ParseThreshold, AcceptsExactlyWhatTheStreamConversionAccepted) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"0.5", 0.5f},
        {"+0.5", 0.5f},
        {"-0.5", -0.5f},
        {".5", 0.5f},
        {"-.5", -0.5f},
        {"5.", 5.0f},
        {"+5", 5.0f},
        {"00.5", 0.5f},
        {"1e5", 1e5f},
        {"1E+5", 1e5f},
        {"1.e5", 1e5f},
        {"1e-5", 1e-5f},
        {"0.800000012", 0.8f},
        {"12345678901234567890", 12345678901234567890.0f},
        {"0.5 ", 0.5f},
        {"0.5\t", 0.5f},
        {"0.5\n", 0.5f},
        {"0.5 \r\n", 0.5f},
        {"0.5\v\f", 0.5f},
        {".inf", inf},
        {".Inf", inf},
        {".INF", inf},
        {"+.inf", inf},
        {"+.Inf", inf},
        {"+.INF", inf},
        {"-.inf", -inf},
        {"-.Inf", -inf},
        {"-.INF", -inf},
        // the largest float, and what still rounds to it
        {"3.40282347e38", std::numeric_limits<float>::max()},
        {"3.40282356e38", std::numeric_limits<float>::max()},
        // subnormals are read exactly; what underflows is a (signed) zero
        {"1.17549435e-38", std::numeric_limits<float>::min()},
        {"1e-39", 1e-39f},
        {"1.40129846e-45", std::numeric_limits<float>::denorm_min()},
        {"7.1e-46", std::numeric_limits<float>::denorm_min()},
        {"7e-46", 0.0f},
        {"1e-400", 0.0f},
        {"-1e-50", -0.0f},
        {"-0", -0.0f},
        // refused: a conversion error
        {"3.4028236e38", std::nullopt},
        {"1e39", std::nullopt},
        {"-1e39", std::nullopt},
        {"0x10", std::nullopt},
        {"0X10", std::nullopt},
        {"0x1p3", std::nullopt},
        {"0o7", std::nullopt},
        {"1_000", std::nullopt},
        {"1,5", std::nullopt},
        {" 0.5", std::nullopt},
        {"\t0.5", std::nullopt},
        {"0.5 x", std::nullopt},
        {"0.5x", std::nullopt},
        {".inf ", std::nullopt},
        {".iNf", std::nullopt},
        {"+-.inf", std::nullopt},
        {".Nan", std::nullopt},
        {"+.nan", std::nullopt},
        {"-.nan", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"e5", std::nullopt},
        {".e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1.5.", std::nullopt},
        {"++1", std::nullopt},
        {"--1", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"~", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<float> value = parse_threshold(text);
        ASSERT_EQ(value.has_value(), expected.has_value()) << "'" << text << "'";
        if (value) {
            EXPECT_EQ(bits(*value), bits(*expected)) << "'" << text << "'";
        }
    }
    for (const char* nan : {".nan", ".NaN", ".NAN"}) {
        const std::optional<float> value = parse_threshold(nan);
        ASSERT_TRUE(value && std::isnan(*value)) << nan;
    }
    // Through a node, the error is yaml-cpp's conversion error, as before.
    EXPECT_EQ(threshold_value(YAML::Node("0.25")), 0.25f);
    for (const YAML::Node& node :
         {YAML::Node("0x10"), YAML::Node(YAML::NodeType::Null), YAML::Node(YAML::NodeType::Sequence)}) {
        try {
            threshold_value(node);
            ADD_FAILURE() << "converted";
        } catch (const YAML::BadConversion& e) {
            EXPECT_NE(std::string(e.what()).find("bad conversion"), std::string::npos) << e.what();
        }
    }
}

// Every float the store writes reads back as the same float: a sample across
// all bit patterns and the subnormals (an exhaustive run over all 2^32 was
// done once; it takes minutes).
TEST(ParseThreshold, EveryWrittenFloatReadsBackExactly) {
    const auto check = [](std::uint32_t pattern) {
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        YAML::Node node;
        node = value;  // the store's own writing
        const std::optional<float> back = parse_threshold(node.Scalar());
        ASSERT_TRUE(back.has_value()) << node.Scalar();
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(*back));
        } else {
            EXPECT_EQ(bits(*back), pattern) << node.Scalar();
        }
    };
    for (std::uint64_t pattern = 0; pattern <= 0xFFFFFFFFu; pattern += 65521) {
        check(static_cast<std::uint32_t>(pattern));
    }
    for (std::uint32_t pattern = 0; pattern < 0x00800000u; pattern += 251) {
        check(pattern);
        check(pattern | 0x80000000u);
    }
    for (std::uint32_t pattern : {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x7F800000u,
                                  0xFF800000u, 0x80000000u, 0x3F4CCCCDu}) {
        check(pattern);
    }
}

// The store spells a threshold as yaml-cpp does, with ".0" before an
// exponent that follows no dot: the same sample of bit patterns.
TEST(ThresholdText, SpellsEveryFloatAsYamlCppDoes) {
    const auto check = [](std::uint32_t pattern) {
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        std::string expected = YAML::Node(value).Scalar();
        const std::size_t exponent = expected.find_first_of("eE");
        if (exponent != std::string::npos && expected.find('.') == std::string::npos) {
            expected.insert(exponent, ".0");
        }
        EXPECT_EQ(threshold_text(value), expected) << pattern;
    };
    for (std::uint64_t pattern = 0; pattern <= 0xFFFFFFFFu; pattern += 65521) {
        check(static_cast<std::uint32_t>(pattern));
    }
    for (std::uint32_t pattern :
         {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x80000000u,
          0x3F4CCCCDu, 0x7FC00000u, 0xFFC00000u, 0x501502F9u, 0x3727C5ACu}) {
        check(pattern);
    }
}
