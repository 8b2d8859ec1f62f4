#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "TempDirectory.hpp"
#include "TrimVault.hpp"
#include "logging/Filter.hpp"
#include "logging/State.hpp"

using namespace oxlet::trimvault;
namespace fs = std::filesystem;

namespace {

// A vault on a calibration file in a fresh temporary directory.
class TrimVaultFile : public ::testing::Test {
protected:
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> directory_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        return names;
    }

    TempDirectory temp;
    fs::path dir = temp.path();
    fs::path path = dir / "vantor.calibration.yml";
    TrimVault make_vault(ReplaceOptions options = {}) { return TrimVault(path, options); }
};

const std::vector<float> kNone{0.0f, 0.0f};

}  // namespace

TEST_F(TrimVaultFile, ThreeStoresFromNoFileGiveTheDocumentedText) {
    TrimVault v = make_vault();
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
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"vantor.calibration.yml"});
}

TEST_F(TrimVaultFile, MissingZeroByteAndEmptyDocumentsHaveNoReadings) {
    TrimVault v = make_vault();
    const char* empty_documents[] = {nullptr, "", "# calibration\n\n", "root:\n", "root: ~\n",
                                     "other: 1\n", "root:\n  cam-calibration: {}\n"};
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
        v.store_readings(0.0f, 1.0f, IR_SENSOR, "default");
        EXPECT_EQ(read(), "root:\n  ir-calibration:\n    default:\n      white_tresh: 1\n      black_tresh: 0")
            << text;
    }
}

TEST_F(TrimVaultFile, StoringKeepsEverythingElseInItsPlace) {
    write("version: 3\n"
          "root:\n"
          "  unknown-calibration: {x: 1}\n"
          "  ir-calibration:\n"
          "    first:\n      black_tresh: 9\n      note: kept\n      white_tresh: 8\n"
          "    second:\n      white_tresh: 1\n      black_tresh: 2\n"
          "trailer: [a, b]\n");
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "first");
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "third");
    EXPECT_EQ(read(),
              "version: 3\n"
              "root:\n"
              "  unknown-calibration: {x: 1}\n"
              "  ir-calibration:\n"
              "    first:\n      black_tresh: 0.25\n      note: kept\n      white_tresh: 0.5\n"
              "    second:\n      white_tresh: 1\n      black_tresh: 2\n"
              "    third:\n      white_tresh: 0.5\n      black_tresh: 0.25\n"
              "trailer: [a, b]");
}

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

    v.store_readings(4.0f, 3.0f, IR_SENSOR, "arena");
    EXPECT_EQ(read(),
              "root:\n  ir-calibration:\n    arena: {white_tresh: 3, black_tresh: 4}\n"
              "    default:\n      white_tresh: 0.5\n      black_tresh: 0.25");
}

TEST_F(TrimVaultFile, UnknownTypesShareOneSection) {
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, static_cast<CalibrationType>(2), "default");
    EXPECT_EQ(v.get_readings(static_cast<CalibrationType>(-1), "default"), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(v.has_readings(static_cast<CalibrationType>(7), "default"));
    EXPECT_FALSE(v.has_readings(IR_SENSOR, "default"));
    EXPECT_NE(read().find("unknown-calibration"), std::string::npos);
}

TEST_F(TrimVaultFile, PresenceDoesNotConvertButReadingDoes) {
    write("root:\n  ir-calibration:\n"
          "    spelt: {white_thresh: 1, black_thresh: 2}\n"
          "    nulls: {white_tresh: ~, black_tresh: ~}\n"
          "    words: {white_tresh: high, black_tresh: low}\n"
          "    white_only: {white_tresh: 1}\n"
          "    empty: ~\n"
          "    zeros: {white_tresh: 0, black_tresh: 0}\n");
    TrimVault v = make_vault();
    struct Case { const char* set; bool present; };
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
    write("root:\n  ir-calibration:\n"
          "    b: {}\n    scalar: 1\n    a: {white_tresh: 1}\n    list: [1]\n    none: ~\n"
          "    ~: {}\n    7: {}\n");
    TrimVault v = make_vault();
    EXPECT_EQ(v.get_set_names(IR_SENSOR), (std::vector<std::string>{"b", "a", "null", "7"}));
    write("root:\n  ir-calibration:\n    ? [complex, key]\n    : {}\n");
    EXPECT_THROW(v.get_set_names(IR_SENSOR), YAML::BadConversion);
}

TEST_F(TrimVaultFile, SequencesHoldNoSetsForReadsAndStay) {
    const std::string text =
        "root:\n  ir-calibration:\n    - {white_tresh: 1, black_tresh: 2}\n"
        "  cam-calibration:\n    default: [1, 2]\n";
    write(text);
    TrimVault v = make_vault();
    EXPECT_TRUE(v.get_set_names(IR_SENSOR).empty());
    EXPECT_EQ(v.get_readings(IR_SENSOR, "0"), kNone);
    EXPECT_FALSE(v.has_readings(IR_SENSOR, "0"));
    EXPECT_FALSE(v.has_readings(CAMERA, "default"));
    EXPECT_THROW(v.get_readings(CAMERA, "default"), YAML::BadConversion);
    EXPECT_EQ(read(), text);
}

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
    EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "default"), YAML::ParserException);
    EXPECT_EQ(read(), "root: [unclosed\n");
    // A directory in place of the file: the size query fails.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_THROW(v.get_readings(IR_SENSOR, "default"), fs::filesystem_error);
    EXPECT_THROW(v.store_readings(1.0f, 2.0f, IR_SENSOR, "default"), fs::filesystem_error);
}

TEST_F(TrimVaultFile, ReplacementKeepsModeAndSymbolicLinksAndLeavesNoTemporaryFile) {
    TrimVault v = make_vault();
    v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    v.store_readings(0.5f, 1.0f, IR_SENSOR, "default");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

    // A link to a file in another directory: the link stays, the target changes.
    fs::create_directory(dir / "real");
    fs::rename(path, dir / "real" / "calibration.yml");
    fs::create_symlink("real/calibration.yml", path);
    v.store_readings(0.0f, 2.0f, IR_SENSOR, "default");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(v.get_readings(IR_SENSOR, "default"), (std::vector<float>{2.0f, 0.0f}));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(directory_entries().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(TrimVaultFile, AFailedWriteRaisesWithTheReasonAndCreatesNothing) {
    TrimVault v(dir / "missing" / "vantor.calibration.yml");
    try {
        v.store_readings(0.25f, 0.5f, IR_SENSOR, "default");
        FAIL() << "store into a missing directory reported success";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("missing/vantor.calibration.yml"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(TrimVaultFile, StoreWithoutFlushingWritesTheSameText) {
    TrimVault flushed = make_vault();
    flushed.store_readings(0.2f, 0.8f, IR_SENSOR, "default");
    const std::string expected = read();
    fs::remove(path);
    TrimVault unflushed = make_vault(ReplaceOptions{false});
    unflushed.store_readings(0.2f, 0.8f, IR_SENSOR, "default");
    EXPECT_EQ(read(), expected);
}

// get_readings reports the raw text of the white threshold through the
// file-aware log path, only when logging is active and the filters pass it.
class TrimVaultLogging : public TrimVaultFile {
protected:
    class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines.push_back(std::to_string(msg.level) + "|" +
                            fs::path(msg.source.filename ? msg.source.filename : "").filename().string() + "|" +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };

    void SetUp() override {
        TrimVaultFile::SetUp();
        sink = std::make_shared<RecordingSink>();
        auto logger = std::make_shared<spdlog::logger>("core", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        logging::clear_filters();
    }
    void TearDown() override {
        logging::initialized = false;
        logging::clear_filters();
        spdlog::drop_all();
        TrimVaultFile::TearDown();
    }
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(TrimVaultLogging, GetReadingsLogsTheRawWhiteTextWhenEnabled) {
    write("root:\n  ir-calibration:\n    default: {white_tresh: 8e-1, black_tresh: 0.2}\n");
    TrimVault v = make_vault();
    v.get_readings(IR_SENSOR, "default");
    EXPECT_TRUE(sink->lines.empty()) << "logged while logging is not initialised";

    logging::initialized = true;
    v.get_readings(IR_SENSOR, "default");
    EXPECT_EQ(sink->lines, std::vector<std::string>{"2|TrimVault.cpp|8e-1"});

    logging::set_file_level("TrimVault.cpp", logging::Level::warn);
    v.get_readings(IR_SENSOR, "default");
    v.has_readings(IR_SENSOR, "default");
    EXPECT_EQ(sink->lines.size(), 1u);
}
