/*
 * Checks which records the logging filter lets through and what a passed record looks like when it
 * reaches the sink. The filter state belongs to the process, not to a test, so the fixture clears
 * it before and after each case. Most cases ask about a debug record: with nothing set the
 * threshold is info, so a yes can only come from an entry the case has made. The later cases
 * repeat questions after changes, across threads and over many paths, then look at the recorded
 * lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "LoggingTestSupport.hpp"
#include "logging/Filter.hpp"
#include "logging/State.hpp"

using logging::Level;

namespace {

// Logging active, over a default logger that records every record.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest builds a new fixture for each test, and members are initialised before SetUp
        // runs, so the sink installed here exists already and starts with no lines.
        install_default_logger(sink);
        logging::clear_filters();
    }
    void TearDown() override {
        logging::clear_filters();
        spdlog::drop_all();
    }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    LoggingMarks marks{true};
};

bool enabled(Level level, const char* path) { return logging::is_enabled_for(level, path); }

}  // namespace

TEST_F(FilterTest, GlobalLevelDefaultsToInfo) {
    EXPECT_FALSE(enabled(Level::debug, "a/b/drive.py"));
    EXPECT_TRUE(enabled(Level::info, "a/b/drive.py"));
    logging::set_global_level(Level::trace);
    EXPECT_TRUE(enabled(Level::trace, "x.py"));
    // Clearing the filters also takes the global level back to info; it does more than drop the
    // file and package entries.
    logging::clear_filters();
    EXPECT_FALSE(enabled(Level::debug, "x.py"));
}

TEST_F(FilterTest, OffWhileNotInitializedOrShutDown) {
    logging::initialized = false;
    // Critical would pass the default info threshold, so each refusal in this test comes from the
    // switched state and not from a filter entry.
    EXPECT_FALSE(enabled(Level::critical, "a.py"));
    logging::initialized = true;
    logging::shut_down = true;
    EXPECT_FALSE(enabled(Level::critical, "a.py"));
    logging::log_filtered(Level::critical, "a.py", "dropped");
    EXPECT_TRUE(sink->lines.empty());
    logging::shut_down = false;
    // Both flags are back in their active state here, which leaves the absent default logger as
    // the only reason to refuse.
    spdlog::drop_all();  // no default logger
    EXPECT_FALSE(enabled(Level::critical, "a.py"));
}

TEST_F(FilterTest, FileEntryMatchesBaseNameOnly) {
    logging::set_file_level("drive.py", Level::trace);
    for (const char* path : {"src/drive.py", "C:\\proj\\drive.py", "drive.py", "a\\b/drive.py"}) {
        EXPECT_TRUE(enabled(Level::debug, path)) << path;
    }
    // A base name must be equal, not just begin alike. "drive.py/" has nothing after its last
    // separator, so its base name is empty and the entry does not apply.
    for (const char* path : {"drive.py.bak", "y/drive.pyc", "drive.py/", ""}) {
        EXPECT_FALSE(enabled(Level::debug, path)) << path;
    }
    logging::clear_file_level("drive.py");
    logging::clear_file_level("never-set.py");
    EXPECT_FALSE(enabled(Level::debug, "src/drive.py"));
    logging::set_file_level("src/drive.py", Level::trace);  // a name with a slash never matches
    EXPECT_FALSE(enabled(Level::debug, "src/drive.py"));
    EXPECT_FALSE(enabled(Level::debug, "x/src/drive.py"));
}

TEST_F(FilterTest, FileEntryWinsOverPackageAndGlobal) {
    logging::set_global_level(Level::trace);
    logging::set_package_level("", Level::trace);
    logging::set_file_level("drive.py", Level::error);
    // Warn passes the trace level set globally and for the empty package, so this refusal shows
    // that the file entry decides alone, even when it is the stricter one.
    EXPECT_FALSE(enabled(Level::warn, "/any/where/drive.py"));
    EXPECT_TRUE(enabled(Level::error, "/any/where/drive.py"));
    EXPECT_TRUE(enabled(Level::warn, "/any/where/other.py"));
}

TEST_F(FilterTest, FirstInsertedPackageEntryWins) {
    const char* path = "/home/me/oxlet/step/motion/drive.py";
    logging::set_package_level("oxlet/step", Level::warn);
    logging::set_package_level("oxlet/step/motion", Level::trace);
    // Both entries match the path. The older one, at warn, refuses debug although the newer one is
    // longer and would allow it.
    EXPECT_FALSE(enabled(Level::debug, path));
    logging::set_package_level("oxlet/step", Level::trace);  // keeps its place
    EXPECT_TRUE(enabled(Level::debug, path));
    // Raising the entry to error first makes the removal visible: were it still in force, the
    // debug record below would be refused.
    logging::set_package_level("oxlet/step", Level::error);
    logging::clear_package_level("oxlet/step");
    EXPECT_TRUE(enabled(Level::debug, path));  // the later entry now decides
    // Case- and separator-sensitive substring match.
    EXPECT_FALSE(enabled(Level::debug, "C:\\oxlet\\step\\motion\\drive.py"));
    EXPECT_FALSE(enabled(Level::debug, "/OXLET/step/motion/drive.py"));
}

TEST_F(FilterTest, EmptyPackageMatchesEveryPath) {
    logging::set_package_level("", Level::error);
    // Warn would pass the default info level, so the refusal proves that the empty entry matched.
    EXPECT_FALSE(enabled(Level::warn, "a.py"));
    EXPECT_FALSE(enabled(Level::warn, nullptr));  // a null path reads as ""
    EXPECT_TRUE(enabled(Level::error, nullptr));
}

TEST_F(FilterTest, OffAndOutOfRangeLevels) {
    logging::set_global_level(Level::off);
    EXPECT_FALSE(enabled(Level::critical, "a.py"));
    // Levels are compared as plain numbers: off reaches a threshold of off, 9 lies above it, and
    // -1 lies below every named level.
    EXPECT_TRUE(enabled(Level::off, "a.py"));
    EXPECT_TRUE(enabled(static_cast<Level>(9), "a.py"));
    EXPECT_FALSE(enabled(static_cast<Level>(-1), "a.py"));
    EXPECT_EQ(logging::to_spdlog_level(static_cast<Level>(9)), spdlog::level::info);
    EXPECT_EQ(logging::to_spdlog_level(static_cast<Level>(-3)), spdlog::level::info);
    EXPECT_EQ(logging::to_spdlog_level(Level::error), spdlog::level::err);
}

// Answers are cached per thread and path; every kind of change, made on any
// thread, must show in the next answer for a path asked before.
TEST_F(FilterTest, CachedAnswersFollowEveryChange) {
    const char* path = "/home/me/oxlet/step/motion/drive.py";
    // Each call starts a new thread, which has no earlier answers of its own. Joining before the
    // return keeps the captured locals alive while the thread uses them.
    auto on_other_thread = [&](Level level) {
        bool answer = false;
        std::thread([&] { answer = enabled(level, path); }).join();
        return answer;
    };
    struct Step {
        void (*change)();
        bool debug_enabled;
    };
    // The steps build on each other. For example, the fifth sets the package to trace while the
    // file entry still decides; the sixth removes that file entry, and debug stays enabled because
    // the package now allows it.
    const Step steps[] = {
        {[] {}, false},
        {[] { logging::set_global_level(Level::trace); }, true},
        {[] { logging::set_package_level("oxlet/step", Level::info); }, false},
        {[] { logging::set_file_level("drive.py", Level::debug); }, true},
        {[] { logging::set_package_level("oxlet/step", Level::trace); }, true},
        {[] { logging::clear_file_level("drive.py"); }, true},
        {[] { logging::set_package_level("oxlet/step", Level::warn); }, false},
        {[] { logging::clear_package_level("oxlet/step"); }, true},
        {[] { logging::clear_filters(); }, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i].change();
        EXPECT_EQ(enabled(Level::debug, path), steps[i].debug_enabled);
        EXPECT_EQ(enabled(Level::debug, path), steps[i].debug_enabled);  // from the cache
        EXPECT_EQ(on_other_thread(Level::debug), steps[i].debug_enabled);
    }
    // More paths than the cache holds, each with its own threshold.
    for (int round = 0; round < 2; ++round) {
        // File i gets threshold i % 7, so file9.py passes info (2) and refuses debug (1). Where i
        // % 7 is 0, the refused level is -1. The second round sets nothing, so a wrong answer
        // there would come from mixing up paths.
        for (int i = 0; i < 40; ++i) {
            const std::string name = "file" + std::to_string(i) + ".py";
            if (round == 0) logging::set_file_level(name, static_cast<Level>(i % 7));
            const std::string full = "/src/pkg/" + name;
            EXPECT_TRUE(enabled(static_cast<Level>(i % 7), full.c_str())) << full;
            EXPECT_FALSE(enabled(static_cast<Level>(i % 7 - 1), full.c_str())) << full;
        }
    }
}

TEST_F(FilterTest, LogFilteredCarriesSourceAndPlainText) {
    // The braces must arrive unchanged, since the message is text and not a format string. In the
    // next call level 9 is recorded as info, which is 2, and the null path as an empty source.
    logging::log_filtered(Level::warn, "/p/drive.py", "{} stays {}");
    logging::log_filtered(static_cast<Level>(9), nullptr, "no source");
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0], "3|/p/drive.py|{} stays {}");
    EXPECT_EQ(sink->lines[1], "2||no source");
}
