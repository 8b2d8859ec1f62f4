#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "AtomicFile.hpp"
#include "LoggingTestSupport.hpp"
#include "TempDirectory.hpp"
#include "TrimVault.hpp"
#include "logging/Filter.hpp"
#include "logging/State.hpp"

using namespace oxlet::trimvault;
namespace fs = std::filesystem;

namespace {

// A vault on a calibration file in a fresh temporary directory.
// The text of the std::runtime_error an IR_SENSOR store raises; a store that
// succeeds is a failure of the test (and gives "").
std::string store_error(TrimVault& vault, float black, float white, const std::string& set = "default") {
    // YAML and filesystem exceptions derive from std::runtime_error too and are caught here as
    // well, so the callers check the text to be sure of the reason.
    try {
        vault.store_readings(black, white, IR_SENSOR, set);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "stored " << set;
    return "";
}

// Gives each test a fresh directory with no calibration file in it. The members are initialised in
// the order of declaration, and dir and path are built from the ones before them, so they must not
// be reordered.
class TrimVaultFile : public ::testing::Test {
protected:
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // test goes on to use the file.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const { return read_file(path); }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // The lock file comes first because '.' sorts before letters.
    std::vector<std::string> directory_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDirectory temp;
    fs::path dir = temp.path();
    fs::path path = dir / "vantor.calibration.yml";
    TrimVault make_vault(ReplaceOptions options = {}) { return TrimVault(path, options); }
};

// What get_readings returns for a set that does not exist; stored zeros look the same.
const std::vector<float> kNone{0.0f, 0.0f};

}  // namespace

TEST_F(TrimVaultFile, ThreeStoresFromNoFileGiveTheDocumentedText) {
    TrimVault v = make_vault();
    // store_readings takes black before white, while the file and get_readings have white first.
    // The floats are written with up to nine significant digits, enough to read back exactly: 0.8f
    // becomes 0.800000012.
    v.store_readings(0.2f, 0.8f, IR_SENSOR, "default");
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "arena");
    v.store_readings(0.35f, 0.65f, CAMERA, "default");
    EXPECT_EQ(read(),
              "root:\n"
              "  ir-calibration:\n"
              "    default:\n"
              "      white_tresh: 0.800000012\n"
              "      black_tresh: 0.200000003\n"
              "    arena:\n"
              "      white_tresh: 0.5\n"
              "      black_tresh: 0.25\n"
              "  cam-calibration:\n"
              "    default:\n"
              "      white_tresh: 0.649999976\n"
              "      black_tresh: 0.349999994");
    EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{0.8f, 0.2f}));
    EXPECT_EQ(v.get_readings(CAMERA, "default"), (std::vector<float>{0.65f, 0.35f}));
    EXPECT_EQ(v.get_set_names(IR_SENSOR), (std::vector<std::string>{"default", "arena"}));
    // The lock file remains after a store, and no temporary file does.
    EXPECT_EQ(directory_entries(),
              (std::vector<std::string>{".vantor.calibration.yml.lock", "vantor.calibration.yml"}));
}

TEST_F(TrimVaultFile, MissingZeroByteAndEmptyDocumentsHaveNoReadings) {
    TrimVault v = make_vault();
    // The null entry stands for no file at all; the others are files that hold no set of the
    // wanted type.
    const char* empty_documents[] = {nullptr,
                                     "",
                                     "# calibration\n\n",
                                     "root:\n",
                                     "root: ~\n",
                                     "other: 1\n",
                                     "root:\n  cam-calibration: {}\n"};
    for (const char* text : empty_documents) {
        fs::remove(path);
        if (text) write(text);
        EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), kNone);
        EXPECT_FALSE(v.has_readings(IR_SENSOR, "default"));
        EXPECT_TRUE(v.get_set_names(IR_SENSOR).empty());
        EXPECT_EQ(fs::exists(path), text != nullptr) << "a read created the file";
        if (text) {
            EXPECT_EQ(read(), text) << "a read changed the file";
        }
    }
}

TEST_F(TrimVaultFile, StoreStartsAfreshFromZeroBytesCommentsAndNullRoot) {
    TrimVault v = make_vault();
    for (const char* text : {"", "# only a comment\n", "root: ~\n", "root:\n"}) {
        write(text);
        // The old text of each case is replaced as a whole, comment included, and whole numbers
        // are written without decimals.
        v.store_readings(0.0f, 1.0f, IR_SENSOR, "default");
        EXPECT_EQ(read(),
                  "root:\n  ir-calibration:\n    default:\n      white_tresh: 1\n      black_tresh: 0")
            << text;
    }
}

TEST_F(TrimVaultFile, StoringKeepsEverythingElseInItsPlaceAndWritesBlockStyle) {
    write(
        "version: 3\n"
        "root:\n"
        "  unknown-calibration: {x: 1}\n"
        "  ir-calibration:\n"
        "    first:\n      black_tresh: 9\n      note: kept\n      white_tresh: 8\n"
        "    second:\n      white_tresh: 1\n      black_tresh: 2\n"
        "trailer: [a, b]\n");
    TrimVault v = make_vault();
    // "first" exists, so its two values change where they stand and its note and key order
    // survive. "third" is new, so it goes to the end of its section with white first.
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "first");
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "third");
    EXPECT_EQ(read(),
              "version: 3\n"
              "root:\n"
              "  unknown-calibration:\n    x: 1\n"
              "  ir-calibration:\n"
              "    first:\n      black_tresh: 0.25\n      note: kept\n      white_tresh: 0.5\n"
              "    second:\n      white_tresh: 1\n      black_tresh: 2\n"
              "    third:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"
              "trailer:\n  - a\n  - b");
    // A document written all in flow style, and sets added inside it.
    write("root: {ir-calibration: {a: {white_tresh: 1, black_tresh: 2}}, e: {}}\n");
    // Flow mappings come out in block style, except the empty one, which has no block form and
    // stays "{}".
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "b");
    EXPECT_EQ(read(),
              "root:\n  ir-calibration:\n"
              "    a:\n      white_tresh: 1\n      black_tresh: 2\n"
              "    b:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"
              "  e: {}");
}

// In the legacy form the two thresholds stand directly in the section, beside the named sets.
// Reads present them as a set "default", listed last.
TEST_F(TrimVaultFile, LegacySectionReadsAsDefaultAndIsMigratedOnlyByAStore) {
    const std::string legacy =
        "root:\n  ir-calibration:\n    white_tresh: 0.5\n    arena: {white_tresh: 1, black_tresh: 2}\n"
        "    black_tresh: 0.25\n";
    write(legacy);
    TrimVault v = make_vault();
    EXPECT_EQ(v.get_set_names(IR_SENSOR), (std::vector<std::string>{"arena", "default"}));
    EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(v.has_readings(IR_SENSOR, "default"));
    EXPECT_EQ(read(), legacy);

    // Storing a different set is enough to move the legacy thresholds into a "default" mapping of
    // their own, with their values unchanged.
    v.store_readings(4.0f, 3.0f, IR_SENSOR, "arena");
    EXPECT_EQ(read(),
              "root:\n  ir-calibration:\n    arena:\n      white_tresh: 3\n      black_tresh: 4\n"
              "    default:\n      white_tresh: 0.5\n      black_tresh: 0.25");
}

TEST_F(TrimVaultFile, UnknownTypesShareOneSection) {
    TrimVault v = make_vault();
    // The values 2, -1 and 7 all lead to the "unknown-calibration" section, so what is stored
    // under one is read back under the others, apart from the sensor sets.
    v.store_readings(0.25f, 0.5f, static_cast<CalibrationType>(2), "default");
    EXPECT_EQ(v.get_readings(static_cast<CalibrationType>(-1), "default"),
              (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(v.has_readings(static_cast<CalibrationType>(7), "default"));
    EXPECT_FALSE(v.has_readings(IR_SENSOR, "default"));
    EXPECT_NE(read().find("unknown-calibration"), std::string::npos);
}

TEST_F(TrimVaultFile, PresenceDoesNotConvertButReadingDoes) {
    write(
        "root:\n  ir-calibration:\n"
        "    spelt: {white_thresh: 1, black_thresh: 2}\n"
        "    nulls: {white_tresh: ~, black_tresh: ~}\n"
        "    words: {white_tresh: high, black_tresh: low}\n"
        "    white_only: {white_tresh: 1}\n"
        "    empty: ~\n"
        "    zeros: {white_tresh: 0, black_tresh: 0}\n");
    TrimVault v = make_vault();
    struct Case {
        const char* set;
        bool present;
    };
    // has_readings asks only whether both keys are there, so null or non-numeric values count as
    // present. get_readings has to convert them and throws. It also throws for a set whose keys
    // are missing or whose value is null, unlike a set that is missing altogether.
    for (const Case c : {Case{"spelt", false}, Case{"nulls", true}, Case{"words", true},
                         Case{"white_only", false}, Case{"empty", false}}) {
        EXPECT_EQ(v.has_readings(IR_SENSOR, c.set), c.present) << c.set;
        EXPECT_THROW(v.get_readings(IR_SENSOR, c.set), YAML::BadConversion) << c.set;
    }
    // Stored zeros and a missing set read the same; presence tells them apart.
    EXPECT_EQ(v.get_readings(IR_SENSOR, "zeros"), kNone);
    EXPECT_EQ(v.get_readings(IR_SENSOR, "missing"), kNone);
    EXPECT_TRUE(v.has_readings(IR_SENSOR, "zeros"));
    EXPECT_FALSE(v.has_readings(IR_SENSOR, "missing"));
}

TEST_F(TrimVaultFile, SetNamesListOnlyMappingsInDocumentOrder) {
    write(
        "root:\n  ir-calibration:\n"
        "    b: {}\n    scalar: 1\n    a: {white_tresh: 1}\n    list: [1]\n    none: ~\n"
        "    ~: {}\n    7: {}\n");
    TrimVault v = make_vault();
    // Entries that are not mappings (scalar, list, none) are left out. Keys are returned as text:
    // the null key "~" as "null" and 7 as "7".
    EXPECT_EQ(v.get_set_names(IR_SENSOR), (std::vector<std::string>{"b", "a", "null", "7"}));
    write("root:\n  ir-calibration:\n    ? [complex, key]\n    : {}\n");
    // A sequence as a key has no text form, so listing the names throws instead of skipping it.
    EXPECT_THROW(v.get_set_names(IR_SENSOR), YAML::BadConversion);
}

TEST_F(TrimVaultFile, SequencesHoldNoSetsForReadsAndAreNeverRewrittenAsMappings) {
    TrimVault v = make_vault();
    // A sequence where a mapping is needed: reads find nothing in it, a store
    // refuses it as it refuses a scalar there (yaml-cpp would rewrite it as a
    // mapping of its indices).
    const char* texts[] = {
        "- {white_tresh: 1, black_tresh: 2}\n",
        "root: [ir-calibration]\n",
        "root:\n  ir-calibration:\n    - {white_tresh: 1, black_tresh: 2}\n",
        "root:\n  ir-calibration:\n    default: [1, 2]\n",
    };
    for (const char* text : texts) {
        write(text);
        EXPECT_TRUE(v.get_set_names(IR_SENSOR).empty()) << text;
        EXPECT_FALSE(v.has_readings(IR_SENSOR, "default")) << text;
        // The name "0" makes sure that a set name is not taken as an index into a sequence.
        EXPECT_FALSE(v.has_readings(IR_SENSOR, "0")) << text;
        EXPECT_EQ(v.get_readings(IR_SENSOR, "0"), kNone) << text;
        // Written out instead of using EXPECT_THROW because the message is checked as well as the
        // type.
        try {
            v.store_readings(1.0f, 2.0f, IR_SENSOR, "default");
            ADD_FAILURE() << "stored into " << text;
        } catch (const YAML::BadSubscript& e) {
            EXPECT_NE(std::string(e.what()).find("operator[] call on a scalar (key:"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(read(), text);
    }
    // Legacy thresholds that would have to move into a "default" sequence.
    write("root:\n  ir-calibration:\n    white_tresh: 1\n    black_tresh: 2\n    default: [3]\n");
    // The legacy thresholds need a "default" mapping, but a sequence has that name. Even a read
    // fails, and so does a store of another set, because the migration is part of it.
    EXPECT_THROW(v.get_readings(IR_SENSOR, "default"), YAML::BadSubscript);
    EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "other"), YAML::BadSubscript);
}

// A scalar in the place of a mapping makes has_readings throw too, whereas for a sequence it
// answers false.
TEST_F(TrimVaultFile, ScalarsWhereMappingsBelongFailEveryOperationAndLeaveTheFile) {
    TrimVault v = make_vault();
    for (const char* text : {"just text\n", "root: text\n", "root:\n  ir-calibration: 5\n",
                             "root:\n  ir-calibration:\n    default: 5\n"}) {
        write(text);
        EXPECT_THROW(v.get_readings(IR_SENSOR, "default"), YAML::BadSubscript) << text;
        EXPECT_THROW(v.has_readings(IR_SENSOR, "default"), YAML::BadSubscript) << text;
        EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "default"), YAML::BadSubscript) << text;
        EXPECT_EQ(read(), text);
    }
    write("just text\n");
    EXPECT_THROW(v.get_set_names(IR_SENSOR), YAML::BadSubscript);
}

TEST_F(TrimVaultFile, UnreadableContentFailsBeforeAnythingIsWritten) {
    TrimVault v = make_vault();
    write("root: [unclosed\n");
    // The document is parsed before anything is written, so a syntax error leaves the broken text
    // for its owner to mend.
    EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "default"), YAML::ParserException);
    EXPECT_EQ(read(), "root: [unclosed\n");
    // A directory in place of the file: the size query fails.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_THROW(v.get_readings(IR_SENSOR, "default"), fs::filesystem_error);
    EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "default"), fs::filesystem_error);
}

// A store writes one document: one that would drop the others is refused,
// naming the file; reads answer from the first document.
TEST_F(TrimVaultFile, AFileOfSeveralDocumentsIsNeverCutToTheFirst) {
    TrimVault v = make_vault();
    // The second text ends in a separator with nothing behind it; that already counts as a second
    // document and is refused.
    for (const char* text :
         {"a: 1\n---\nb: 2\n", "a: 1\n---\n",
          "root: {ir-calibration: {default: {white_tresh: 0.5, black_tresh: 0.25}}}\n---\nb: 2\n"}) {
        write(text);
        const std::string error = store_error(v, 0.25f, 0.75f, "suite");
        EXPECT_NE(error.find(path.string()), std::string::npos) << text << ": " << error;
        EXPECT_EQ(read(), text);
    }
    // The file still holds the last text of the loop, whose first document has the set "default".
    EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(v.get_set_names(IR_SENSOR), std::vector<std::string>{"default"});
}

// Inputs that yaml-cpp reads or writes wrongly: each call raises, or the
// store keeps everything as YAML means it.
TEST_F(TrimVaultFile, TextYamlCppMisreadsOrMiswritesLosesNothing) {
    TrimVault v = make_vault();
    // An unclosed quote would swallow the set "default" into a string.
    const std::string unclosed =
        "a: \"abc\nroot:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n";
    write(unclosed);
    // All four operations have to fail: a read that answered "no such set" would hide the readings
    // that the open quote has swallowed.
    EXPECT_THROW(v.get_readings(IR_SENSOR, "default"), YAML::ParserException);
    EXPECT_THROW(v.has_readings(IR_SENSOR, "default"), YAML::ParserException);
    EXPECT_THROW(v.get_set_names(IR_SENSOR), YAML::ParserException);
    EXPECT_THROW(v.store_readings(0.25f, 0.75f, IR_SENSOR, "suite"), YAML::ParserException);
    EXPECT_EQ(read(), unclosed);

    // An anchored sequence as a key, aliased below: written in explicit-key
    // form, so that the file still reads as this document.
    write("? &a [x]\n: 1\nb: *a\n");
    // The anchor gets a new name, "a" becoming "1", and its alias follows, so the key and the
    // value of "b" are still the same node.
    v.store_readings(0.25f, 0.75f, IR_SENSOR, "suite");
    EXPECT_EQ(read(),
              "? &1\n  - x\n: 1\nb: *1\nroot:\n  ir-calibration:\n    suite:\n"
              "      white_tresh: 0.75\n      black_tresh: 0.25");
    EXPECT_EQ(v.get_readings(IR_SENSOR, "suite"), (std::vector<float>{0.75f, 0.25f}));
    EXPECT_EQ(v.get_set_names(IR_SENSOR), std::vector<std::string>{"suite"});
    // A second store has to parse the explicit-key text written by the first, so this shows that
    // the output can be updated again.
    v.store_readings(0.5f, 1.0f, IR_SENSOR, "suite");
    EXPECT_EQ(v.get_readings(IR_SENSOR, "suite"), (std::vector<float>{1.0f, 0.5f}));

    // A quoted value of one line break (yaml-cpp reads it as empty) keeps it.
    write("k: '\n\n  '\n");
    v.store_readings(0.25f, 0.75f, IR_SENSOR, "suite");
    // The first 12 characters are the 7 of the quoted entry, its line end and the "root" that
    // follows. Two line breaks inside single quotes fold into one, which is written as an escape.
    EXPECT_EQ(read().substr(0, 12), "k: \"\\n\"\nroot");
}

// The last guard: a text that would not read back as the document is never
// renamed over the file. yaml-cpp replaces the bytes of a value that is not
// UTF-8 when it has to quote it.
TEST_F(TrimVaultFile, ATextThatWouldNotReadBackIsNeverWritten) {
    TrimVault v = make_vault();
    // The value contains ": ", which forces quotes on output, and begins with 0xff, a byte that
    // occurs in no UTF-8 text.
    const std::string text = "note: \"\xff: x\"\n";
    write(text);
    const std::string error = store_error(v, 0.25f, 0.75f);
    EXPECT_NE(error.find("would not read back"), std::string::npos) << error;
    EXPECT_EQ(read(), text);
    // The refused text leaves no temporary file behind either.
    EXPECT_EQ(directory_entries(),
              (std::vector<std::string>{".vantor.calibration.yml.lock", "vantor.calibration.yml"}));
}

TEST_F(TrimVaultFile, ReplacementKeepsModeAndSymbolicLinksAndLeavesNoTemporaryFile) {
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
    // The rename puts a new file in place of the old one, so the mode has to be carried over; 0640
    // would otherwise be lost at the next store.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    v.store_readings(0.5f, 1.0f, IR_SENSOR, "default");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

    // A link to a file in another directory: the link stays, the target
    // changes, and the lock file is the target's.
    fs::create_directory(dir / "real");
    fs::rename(path, dir / "real" / "calibration.yml");
    // The link target is relative and is resolved from the directory of the link, not from the
    // working directory.
    fs::create_symlink("real/calibration.yml", path);
    v.store_readings(0.0f, 2.0f, IR_SENSOR, "default");
    // Renaming onto the path itself would have put a regular file in place of the link.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{2.0f, 0.0f}));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir / "real" / ".calibration.yml.lock").permissions(), fs::perms(0640));
    EXPECT_EQ(directory_entries().size(), 3u);  // link, real/, the lock file of the first stores
    // Just the calibration file and its lock file: the temporary file is gone from the target's
    // directory as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 2);
}

TEST_F(TrimVaultFile, AFileWithoutWriteBitsIsNeverReplacedNotEvenByRoot) {
    // Root passes every access() test; the mode must still be respected.
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
    const std::string before = read();
    // A rename needs write permission on the directory, not on the file, so on its own it would
    // replace a read-only file without complaint.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string error = store_error(v, 0.5f, 1.0f);
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(read(), before);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0444));
}

TEST_F(TrimVaultFile, AFailedWriteRaisesWithTheReasonAndCreatesNothing) {
    // The parent directory does not exist. The store must not create it, and the error has to give
    // both the path and the system's reason.
    TrimVault v(dir / "missing" / "vantor.calibration.yml");
    const std::string error = store_error(v, 0.25f, 0.5f);
    EXPECT_NE(error.find("missing/vantor.calibration.yml"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(TrimVaultFile, StoreWithoutFlushingWritesTheSameText) {
    TrimVault flushed = make_vault();
    flushed.store_readings(0.2f, 0.8f, IR_SENSOR, "default");
    const std::string expected = read();
    // Removed so that the second store also starts from no file and the two texts can be compared.
    fs::remove(path);
    TrimVault unflushed = make_vault(ReplaceOptions{.flush_to_disk = false});
    unflushed.store_readings(0.2f, 0.8f, IR_SENSOR, "default");
    EXPECT_EQ(read(), expected);
}

// Set names are raw bytes; how they are quoted, escaped and decoded depends
// on char comparisons, and char is unsigned on ARM. Every UTF-8 name reads
// back under exactly itself; a store of any other is refused and the file
// left as it was (a YAML file is Unicode text: no other reader takes it).
TEST_F(TrimVaultFile, OddSetNamesReadBackExactlyAndNonUtf8OnesAreRefused) {
    using namespace std::string_literals;
    // clang-format off
    const std::vector<std::string> kept = {
        ""s, "a\0b"s, "line\nbreak", "colon: x", "- dash", "# hash", " lead", "trail ", "~", "null",
        "1e3", "\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9", "\xe2\x80\xa8", "\xef\xbb\xbf" "bom",
        "nel\xc2\x85", "nbsp\xc2\xa0", "\x7f", "tab\there", "quote\"s", "'single", "&anchor",
        "*alias", "!tag", "{brace}", "? q", "---", "\x01" "ctl", "a\rb", std::string(5000, 'x')};
    // clang-format on
    TrimVault vault = make_vault();
    // Every name gets its own pair of values, so two names that ended up as one key would show as
    // a wrong reading: name 3, for example, has white 3.5 and black -3.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const float white = static_cast<float>(i) + 0.5f;
        vault.store_readings(-static_cast<float>(i), white, CAMERA, kept[i]);
        EXPECT_EQ(vault.get_readings(CAMERA, kept[i]),
                  (std::vector<float>{white, -static_cast<float>(i)}))
            << "name #" << i;
    }
    // The names must also come back complete and in the order stored. "~" and "null" remain two
    // sets, and the empty name is one as well.
    EXPECT_EQ(vault.get_set_names(CAMERA), kept);

    // Covers a byte that UTF-8 never uses, an encoded surrogate, a continuation byte without a
    // lead byte and a sequence cut off after its first byte, alone and mixed with valid text.
    for (const std::string& refused :
         {"\xff"s, "\xed\xa0\x80"s, "\x80abc"s, "bad\xff\xfename"s, "\x07\xff"s,
          "a\xff"
          "b\n"s,
          "\"\xc3"s}) {
        const std::string before = read();
        const std::string error = store_error(vault, 0.125f, 0.75f, refused);
        EXPECT_NE(error.find("its name is not UTF-8"), std::string::npos) << error;
        EXPECT_EQ(read(), before);
    }
}

// Another program (an editor) saves the file by write and rename, taking no
// lock, while a store runs: the store reads the new file and redoes its
// change, so both are kept; a file that keeps changing makes it give up
// without writing.
TEST_F(TrimVaultFile, AFileReplacedDuringAStoreIsReadAgainAndBothChangesAreKept) {
    write("root:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n");
    int saves = 0;
    // Renaming a finished file over the path gives it a new inode, as an editor's save does.
    const auto save_as_editor =
        [&] {
            const fs::path temporary = dir / "editor.tmp";
            std::ofstream(temporary)
                << "root:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n"
                << "    editor" << ++saves << ": {white_tresh: 1, black_tresh: 0}\n";
            fs::rename(temporary, path);
        };
    int calls = 0;
    ReplaceOptions options;
    // The hook runs once per attempt, when the new text is ready but not yet in place. Saving only
    // in the first call lets the second attempt succeed, hence two calls.
    options.before_rename = [&] {
        if (++calls == 1) save_as_editor();
    };
    TrimVault v = make_vault(options);
    v.store_readings(0.125f, 0.75f, IR_SENSOR, "arena");
    EXPECT_EQ(calls, 2);
    // "arena" stands behind "editor1", which shows that the change was made again on the newly
    // read document and not merged into the old one.
    EXPECT_EQ(v.get_set_names(IR_SENSOR), (std::vector<std::string>{"default", "editor1", "arena"}));
    EXPECT_EQ(v.get_readings(IR_SENSOR, "arena"), (std::vector<float>{0.75f, 0.125f}));

    // The same size and inode, a later modification time: rewritten in place.
    options.before_rename = [&] {
        ++calls;
        std::string text = read();
        // "white_tresh: " has 13 characters, so this is the first digit of the last set's white
        // value. Replacing one digit by another keeps the file size, so the size cannot give the
        // change away.
        text[text.rfind("white_tresh: ") + 13] = static_cast<char>('0' + calls);  // 0.75 -> n.75
        // Opening with std::ios::in as well keeps the stream from truncating the file or making a
        // new one, so the inode stays the same. Setting the modification time afterwards leaves
        // that as the sign of the change.
        std::ofstream(path, std::ios::binary | std::ios::in) << text;
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    };
    calls = 0;
    TrimVault rewritten = make_vault(options);
    const std::string error = store_error(rewritten, 0.0f, 1.0f, "arena");
    EXPECT_NE(error.find("another program replaced the file 3 times"), std::string::npos) << error;
    EXPECT_EQ(calls, 3);
    // The third rewrite is what remains: 0.75 has become 3.75, and the 1.0 and 0.0 of the failed
    // store were never written.
    EXPECT_EQ(v.get_readings(IR_SENSOR, "arena"), (std::vector<float>{3.75f, 0.125f}));
    EXPECT_EQ(directory_entries(),
              (std::vector<std::string>{".vantor.calibration.yml.lock", "vantor.calibration.yml"}));
}

// Another program's save that lands after the store's last look at the file,
// right before the new file takes its place, is kept: the exchange brings it
// out and puts it back, and a file made where there was none stays.
TEST_F(TrimVaultFile, ASaveRightBeforeTheExchangeIsPutBackAndKept) {
    for (const bool existing : {true, false}) {
        fs::remove(path);
        if (existing)
            write("root:\n  ir-calibration:\n    default: {white_tresh: 0.5, black_tresh: 0.25}\n");
        int calls = 0;
        ReplaceOptions options;
        options.before_rename = [&] {
            if (++calls > 1) return;
            std::ofstream(dir / "editor.tmp") << "editor: saved\n";
            fs::rename(dir / "editor.tmp", path);
        };
        TrimVault v = make_vault(options);
        v.store_readings(0.125f, 0.75f, IR_SENSOR, "arena");
        EXPECT_EQ(calls, 2) << existing;
        const std::string text = read();
        EXPECT_EQ(text.rfind("editor: saved\n", 0), 0u) << text;
        EXPECT_EQ(v.get_readings(IR_SENSOR, "arena"), (std::vector<float>{0.75f, 0.125f})) << existing;
        EXPECT_EQ(directory_entries(),
                  (std::vector<std::string>{".vantor.calibration.yml.lock", "vantor.calibration.yml"}));
    }
}

// The update lock and the temporary file, below TrimVault.
TEST_F(TrimVaultFile, TheLockIsHeldFromConstructionToDestructionAndItsFileStays) {
    const fs::path lock_path = dir / ".vantor.calibration.yml.lock";
    // Opens the lock file anew each time. flock belongs to the open file description, so this
    // attempt conflicts with the held lock even within one process. Closing the descriptor lets go
    // of a lock it did get.
    auto try_lock = [&] {
        const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return locked;
    };
    {
        AtomicFile update(path);
        EXPECT_FALSE(try_lock()) << "another update could run meanwhile";
        // A default FileStamp matches here because there is no file at the path yet.
        EXPECT_TRUE(update.replace("a: 1\n", FileStamp{}));
        // The rename does not end the update; the lock goes only when the object is destroyed.
        EXPECT_FALSE(try_lock()) << "released before the update ended";
    }
    EXPECT_TRUE(try_lock());
    EXPECT_EQ(read(), "a: 1\n");
    EXPECT_TRUE(fs::is_regular_file(lock_path));
}

TEST_F(TrimVaultFile, NewFilesAndTheirLockFollowTheUmaskOthersKeepTheirMode) {
    // New files ask for 0666 and the umask 027 takes bits away, which leaves 0640. The umask
    // belongs to the whole process, so it is put back right after the store.
    const mode_t previous = ::umask(027);
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
    ::umask(previous);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir / ".vantor.calibration.yml.lock").permissions(), fs::perms(0640));

    // A lock file made for an existing file gets that file's mode exactly.
    fs::remove(dir / ".vantor.calibration.yml.lock");
    // 0660 has a group write bit that a common umask such as 022 would strip, so the lock file can
    // only have it if the mode is set explicitly.
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
    EXPECT_EQ(fs::status(dir / ".vantor.calibration.yml.lock").permissions(), fs::perms(0660));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0660));
}

TEST_F(TrimVaultFile, WhateverLiesAtTheTemporaryNameNeitherStopsNorRedirectsAStore) {
    const fs::path temporary = dir / ".vantor.calibration.yml.tmp";
    const fs::path outside = dir / "outside.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"left by a killed store", [&] { std::ofstream(temporary) << "root: {half"; }},
        {"a link to another file", [&] { fs::create_symlink(outside, temporary); }},
        // Cannot be removed: the store must take another name.
        {"a directory", [&] { fs::create_directories(temporary / "inside"); }},
    };
    TrimVault v = make_vault();
    float value = 0.0f;
    for (const Case& c : cases) {
        // Written again for each case, before the obstacle is planted, so that a store that
        // followed the link would show as changed text.
        std::ofstream(outside) << "untouched";
        c.plant();
        // A new value per case, so a reading left from the previous store cannot pass for this
        // one.
        value += 1.0f;
        v.store_readings(0.0f, value, IR_SENSOR, "default");
        EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{value, 0.0f})) << c.what;
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched") << c.what;
        const std::vector<std::string> names = directory_entries();
        const bool kept = fs::is_directory(temporary);
        std::vector<std::string> expected{".vantor.calibration.yml.lock", "outside.txt",
                                          "vantor.calibration.yml"};
        // Only the directory that cannot be removed may still be there; the half-written file and
        // the link must have gone. The name goes in second because the expected list is sorted,
        // and ".lock" comes before ".tmp".
        if (kept) expected.insert(expected.begin() + 1, ".vantor.calibration.yml.tmp");
        EXPECT_EQ(names, expected) << c.what;
        // Clears the way for the next case, since a link cannot be created where an entry already
        // exists.
        fs::remove_all(temporary);
    }
}

// get_readings reports the raw text of the white threshold through the
// file-aware log path, only when logging is active and the filters pass it.
class TrimVaultLogging : public TrimVaultFile {
protected:
    // Filters and the default logger belong to the process, so they are reset both before and
    // after each test.
    void SetUp() override {
        TrimVaultFile::SetUp();
        install_default_logger(sink);
        logging::clear_filters();
    }
    void TearDown() override {
        logging::clear_filters();
        spdlog::drop_all();
        TrimVaultFile::TearDown();
    }
    std::shared_ptr<RecordingSink> sink =
        std::make_shared<RecordingSink>(RecordingSink::Source::file_name);
    LoggingMarks marks{false};
};

TEST_F(TrimVaultLogging, GetReadingsLogsTheRawWhiteTextWhenEnabled) {
    // "8e-1" is a number whose text differs from its converted form, so the log line shows whether
    // the raw text was reported.
    write("root:\n  ir-calibration:\n    default: {white_tresh: 8e-1, black_tresh: 0.2}\n");
    TrimVault v = make_vault();
    v.get_readings(IR_SENSOR, "default");
    EXPECT_TRUE(sink->lines.empty()) << "logged while logging is not initialised";

    logging::initialized = true;
    v.get_readings(IR_SENSOR, "default");
    // The leading 2 is the number spdlog gives to the info level. The call made before
    // initialisation was not stored up, so there is exactly one line.
    EXPECT_EQ(sink->lines, std::vector<std::string>{"2|TrimVault.cpp|8e-1"});

    // Raising the threshold for this file name to warn stops its info lines, so the count stays at
    // one.
    logging::set_file_level("TrimVault.cpp", logging::Level::warn);
    v.get_readings(IR_SENSOR, "default");
    v.has_readings(IR_SENSOR, "default");
    EXPECT_EQ(sink->lines.size(), 1u);
}
