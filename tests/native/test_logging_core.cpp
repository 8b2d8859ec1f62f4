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
#include "logging/Filter.hpp"
#include "logging/Sinks.hpp"
#include "logging/State.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<int> record_numbers(const fs::path& file) {
    std::vector<int> numbers;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        numbers.push_back(std::stoi(line.substr(line.rfind("record ") + 7)));
    }
    return numbers;
}

const char* const not_initialized = "logging::init() must be called before using logging::core()";

std::string core_error() {
    try {
        logging::core();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// The rotation of the real sink, with a small size instead of 5 MiB.
TEST(FileSink, RotatesBeforeTheWriteThatWouldOverflowAndKeepsThreeOlderFiles) {
    TempDirectory tmp;
    constexpr std::size_t max_size = 1000;
    {
        auto sink = logging::make_file_sink(tmp.path(), max_size);
        sink->set_formatter(logging::make_line_formatter());
        spdlog::logger logger("rotation", sink);
        for (int i = 0; i < 80; ++i) logger.info("record {}", i);
    }  // destroying the sink closes and flushes the file

    const fs::path files[] = {tmp.path() / "oxlet.3.log", tmp.path() / "oxlet.2.log",
                              tmp.path() / "oxlet.1.log", tmp.path() / "oxlet.log"};
    std::vector<int> numbers;
    for (const auto& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), max_size) << file;
        if (file.filename() != "oxlet.log") {
            EXPECT_GT(fs::file_size(file), max_size / 2) << file;  // filled up before rotating
        }
        const auto in_file = record_numbers(file);
        numbers.insert(numbers.end(), in_file.begin(), in_file.end());
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.4.log"));
    // Oldest to newest without a gap, ending with the last record; the
    // earliest records went with the file that fell off the end.
    ASSERT_FALSE(numbers.empty());
    EXPECT_GT(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), 79);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

TEST(FileSink, AppendsToAnExistingFile) {
    TempDirectory tmp;
    std::ofstream(tmp.path() / "oxlet.log") << "earlier line\n";
    {
        spdlog::logger logger("append", logging::make_file_sink(tmp.path()));
        logger.info("later line");
    }
    const std::string text = read_file(tmp.path() / "oxlet.log");
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_NE(text.find("later line"), std::string::npos) << text;
}

// A failed init leaves nothing behind, so the next call tries again.
TEST(Core, FailedInitIsUndoneAndRetried) {
    TempDirectory tmp;
    WorkingDirectory cwd(tmp.path());
    LoggingMarks fresh{false};  // the marks are per process; start this test fresh
    std::ofstream(".vantor") << "a plain file where the log directory should go\n";

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(logging::init(), fs::filesystem_error);
        EXPECT_FALSE(logging::initialized);
        EXPECT_EQ(spdlog::get("core"), nullptr);
        EXPECT_EQ(core_error(), not_initialized);
        EXPECT_FALSE(logging::is_enabled_for(logging::Level::critical, "a.py"));
    }

    // The log file cannot be opened: spdlog's error, undone the same way.
    fs::remove(".vantor");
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
    EXPECT_EQ(core_error(), not_initialized);
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
    logging::shutdown();  // harmless twice

    logging::init();
    EXPECT_NE(logging::core(), nullptr);
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::critical, "a.py"));
    logging::log_filtered(logging::Level::critical, "a.py", "never written");
    logging::core()->warn("direct after re-init");
    logging::shutdown();

    const std::string text = read_file(".vantor/logs/oxlet.log");
    std::size_t announcements = 0;
    for (auto at = text.find("Logging to directory: "); at != std::string::npos;
         at = text.find("Logging to directory: ", at + 1)) {
        ++announcements;
    }
    EXPECT_EQ(announcements, 2u) << text;
    EXPECT_NE(text.find("through the filter path"), std::string::npos);
    EXPECT_NE(text.find("direct after re-init"), std::string::npos);
    EXPECT_EQ(text.find("never written"), std::string::npos);
}
