#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <yaml-cpp/yaml.h>

#include "CalibrationDocument.hpp"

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
    migrate_legacy_thresholds(doc);
    EXPECT_EQ(emit_calibration_document(doc),
              "arena:\n  white_tresh: 1\n  black_tresh: 2\n"
              "default:\n  white_tresh: 0.5\n  black_tresh: 0.25");
}

TEST(MigrateLegacyThresholds, LegacyValuesOverwriteAnExistingDefaultInPlace) {
    YAML::Node doc = parse_calibration_text(
        "default:\n  note: kept\n  black_tresh: 9\n  white_tresh: 8\n"
        "arena: {}\nwhite_tresh: 0.5\nblack_tresh: 0.25\n");
    migrate_legacy_thresholds(doc);
    EXPECT_EQ(emit_calibration_document(doc),
              "default:\n  note: kept\n  black_tresh: 0.25\n  white_tresh: 0.5\narena: {}");
}

TEST(MigrateLegacyThresholds, RemovesEveryLegacyKeyOfASectionThatHasThemTwice) {
    // Found by the fuzz target: the second pair survived and a later
    // operation migrated it over the first.
    YAML::Node doc = parse_calibration_text(
        "white_tresh: 0.8\nblack_tresh: 0.2\narena:\nwhite_tresh: 0.5\nblack_tresh: 0.25\n");
    migrate_legacy_thresholds(doc);
    EXPECT_EQ(emit_calibration_document(doc),
              "arena: ~\ndefault:\n  white_tresh: 0.800000012\n  black_tresh: 0.200000003");
    migrate_legacy_thresholds(doc);
    EXPECT_EQ(doc["default"]["white_tresh"].as<float>(), 0.8f);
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
        migrate_legacy_thresholds(doc);
        EXPECT_EQ(emit_calibration_document(doc), before) << text;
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
