/*
 * Runs the logging lifecycle in one process: init, use, shutdown and init again, including inits
 * that fail. Each lifecycle test works in a temporary directory, because init puts its files under
 * a relative path. The logger, spdlog's registry and the marks are global to the process, so the
 * tests reset the marks first and end with a shutdown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "LoggingTestSupport.hpp"
#include "TempDirectory.hpp"
#include "logging/Core.hpp"
#include "logging/FileSink.hpp"
#include "logging/Filter.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/State.hpp"

namespace fs = std::filesystem;

namespace {

// Returns the text of the exception, or "no error" when a core exists, so a comparison with the
// expected message fails in that case too. An exception of another type escapes and fails the
// test.
std::string core_error() {
    try {
        logging::core();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Core, MissingCoreMessageIsTheDocumentedText) {
    EXPECT_STREQ(logging::core_missing_message,
                 "logging::init() must be called before using logging::core()");
}

// A failed init leaves nothing behind, so the next call tries again.
TEST(Core, FailedInitIsUndoneAndRetried) {
    TempDirectory tmp;
    WorkingDirectory cwd(tmp.path());
    LoggingMarks fresh{false};  // the marks are per process; start this test fresh
    std::ofstream(".vantor") << "a plain file where the log directory should go\n";

    // The second pass would behave differently if the first had left a registered logger or a set
    // flag behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(logging::init(), fs::filesystem_error);
        EXPECT_FALSE(logging::initialized);
        EXPECT_EQ(spdlog::get("core"), nullptr);
        EXPECT_EQ(core_error(), logging::core_missing_message);
        EXPECT_FALSE(logging::is_enabled_for(logging::Level::critical, "a.py"));
    }

    // The log file cannot be opened: spdlog's error, undone the same way.
    fs::remove(".vantor");
    // Creates oxlet.log itself as a directory, so the log directory is usable and only opening the
    // file fails.
    fs::create_directories(".vantor/logs/oxlet.log");
    EXPECT_THROW(logging::init(), spdlog::spdlog_ex);
    EXPECT_FALSE(logging::initialized);
    EXPECT_EQ(spdlog::get("core"), nullptr);

    fs::remove(".vantor/logs/oxlet.log");
    logging::init();
    EXPECT_TRUE(logging::initialized);
    EXPECT_EQ(spdlog::default_logger(), logging::core());
    EXPECT_TRUE(logging::is_enabled_for(logging::Level::info, "a.py"));
    logging::shutdown();
    EXPECT_TRUE(fs::exists(".vantor/logs/oxlet.log"));
}

TEST(Core, ShutdownAndInitAgain) {
    TempDirectory tmp;
    WorkingDirectory cwd(tmp.path());
    LoggingMarks fresh{false};  // the marks are per process; start this test fresh

    logging::init();
    auto first = logging::core();
    logging::init();  // running: nothing is rebuilt
    EXPECT_EQ(logging::core(), first);
    first.reset();  // a holder would keep the file open past shutdown
    logging::log_filtered(logging::Level::info, "a.py", "through the filter path");

    logging::shutdown();
    EXPECT_FALSE(logging::initialized);
    EXPECT_TRUE(logging::shut_down);
    EXPECT_EQ(core_error(), logging::core_missing_message);
    // spdlog's free functions such as spdlog::info go through this pointer, so they must not be
    // called between shutdown and the next init.
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
    logging::shutdown();  // harmless twice

    logging::init();
    EXPECT_NE(logging::core(), nullptr);
    // After a shutdown the filter path stays off even for critical, although init has built a new
    // core that takes direct calls.
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::critical, "a.py"));
    logging::log_filtered(logging::Level::critical, "a.py", "never written");
    logging::core()->warn("direct after re-init");
    logging::shutdown();

    const std::string text = read_file(".vantor/logs/oxlet.log");
    std::size_t announcements = 0;
    // Two of the three init calls build a logger, and each of those announces the directory once;
    // the call made while running adds nothing.
    for (auto at = text.find("Logging to directory: "); at != std::string::npos;
         at = text.find("Logging to directory: ", at + 1)) {
        ++announcements;
    }
    EXPECT_EQ(announcements, 2u) << text;
    EXPECT_NE(text.find("through the filter path"), std::string::npos);
    EXPECT_NE(text.find("direct after re-init"), std::string::npos);
    EXPECT_EQ(text.find("never written"), std::string::npos);
}
