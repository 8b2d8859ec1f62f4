// The log file under several writers and file-system faults: two sinks on
// one directory stand for two processes (each has its own descriptors, so
// the directory lock excludes them from each other as it does processes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "TempDirectory.hpp"
#include "logging/Sinks.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A logger that writes bare messages, one per line, to `directory`.
struct PlainLog {
    std::shared_ptr<logging::FileSink> sink;
    spdlog::logger logger;
    PlainLog(const fs::path& directory, std::size_t max_size)
        : sink(logging::make_file_sink(directory, max_size)), logger("plain", sink) {
        sink->set_pattern("%v");
    }
};

}  // namespace

// Threads of two "processes" log across three rotations: every record is in
// some file exactly once and whole, and no file exceeds the cap.
TEST(FileSinkSharing, TwoWritersAcrossRotationsKeepEveryRecordWholeOnce) {
    TempDirectory tmp;
    constexpr std::size_t max_size = 100 * 1024;  // about 360 KB are written: 3 rotations
    constexpr int threads_per_writer = 2;
    constexpr int records_per_thread = 1500;
    std::map<std::string, int> expected;
    {
        PlainLog writers[] = {PlainLog(tmp.path(), max_size), PlainLog(tmp.path(), max_size)};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            for (int t = 0; t < threads_per_writer; ++t) {
                for (int n = 0; n < records_per_thread; ++n) {
                    // Lengths vary so that records straddle write-outs.
                    expected[fmt::format("w{} t{} #{} {}", w, t, n, std::string(n % 97, 'x'))] = 1;
                }
                threads.emplace_back([&, w, t] {
                    for (int n = 0; n < records_per_thread; ++n) {
                        writers[w].logger.info("w{} t{} #{} {}", w, t, n, std::string(n % 97, 'x'));
                        if (n % 3 == 0) writers[w].logger.flush();
                    }
                });
            }
        }
        for (auto& thread : threads) thread.join();
    }

    std::map<std::string, int> seen;
    for (const char* name : {"oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log"}) {
        const fs::path file = tmp.path() / name;
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), max_size) << file;
        // Filled before it was rotated: no writer rotated a file another had just begun.
        if (file.filename() != "oxlet.log") {
            EXPECT_GT(fs::file_size(file), max_size - 200) << file;
        }
        for (const auto& line : lines_of(file)) ++seen[line];
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.4.log"));
    std::size_t wrong = 0;
    for (const auto& [line, count] : seen) {
        if (expected.count(line) == 0 && ++wrong <= 5) ADD_FAILURE() << "torn or unknown line: " << line;
    }
    for (const auto& [line, count] : expected) {
        const int found = seen.count(line) ? seen[line] : 0;
        if (found != 1 && ++wrong <= 10) ADD_FAILURE() << line << " written " << found << " times";
    }
    EXPECT_EQ(wrong, 0u);
}

// A rename that fails keeps every record in the current file; once it can,
// the rotation happens. Each fault is reported once.
TEST(FileSinkFaults, FailedRenameKeepsAppendingAndRotatesLater) {
    TempDirectory tmp;
    constexpr std::size_t max_size = 2000;
    // Renames onto a directory that is not empty fail.
    fs::create_directories(tmp.path() / "oxlet.2.log" / "blocker");
    fs::create_directories(tmp.path() / "oxlet.3.log" / "blocker");
    PlainLog log(tmp.path(), max_size);
    testing::internal::CaptureStderr();
    for (int n = 0; n < 100; ++n) {
        log.logger.info("record {:04} {}", n, std::string(28, 'r'));  // 40 bytes
        log.logger.flush();
    }
    EXPECT_EQ(lines_of(tmp.path() / "oxlet.log").size(), 100u);  // past the cap, nothing lost

    fs::remove_all(tmp.path() / "oxlet.2.log");
    fs::remove_all(tmp.path() / "oxlet.3.log");
    std::this_thread::sleep_for(logging::FileSink::retry_interval + std::chrono::milliseconds(100));
    log.logger.info("after the fault");
    log.logger.flush();
    const std::string reports = testing::internal::GetCapturedStderr();

    EXPECT_EQ(lines_of(tmp.path() / "oxlet.1.log").size(), 100u);
    EXPECT_EQ(lines_of(tmp.path() / "oxlet.log"), std::vector<std::string>{"after the fault"});
    EXPECT_EQ(reports.find("cannot rotate"), reports.rfind("cannot rotate")) << reports;
    EXPECT_NE(reports.find("cannot rotate"), std::string::npos) << reports;
    EXPECT_NE(reports.find("rotated again"), std::string::npos) << reports;
}

// A log file that cannot be opened drops records (never writing through a
// closed descriptor) and resumes by itself; a deleted or replaced file is
// reopened at the next write-out.
TEST(FileSinkFaults, UnopenableFileDropsRecordsAndResumesDeletedFileIsReopened) {
    TempDirectory tmp;
    const fs::path file = tmp.path() / "oxlet.log";
    PlainLog log(tmp.path(), 1000);
    log.logger.info("first");
    log.logger.flush();

    fs::remove(file);  // deleted while running
    log.logger.info("after delete");
    log.logger.flush();
    EXPECT_EQ(lines_of(file), std::vector<std::string>{"after delete"});

    fs::remove(file);
    fs::create_directory(file);  // the path cannot be opened as a file
    testing::internal::CaptureStderr();
    for (int n = 0; n < 50; ++n) {
        log.logger.info("dropped {} {}", n, std::string(200, 'y'));  // would need a rotation too
        log.logger.flush();
    }
    fs::remove(file);
    log.logger.info("dropped before the retry is due");
    log.logger.flush();
    std::this_thread::sleep_for(logging::FileSink::retry_interval + std::chrono::milliseconds(100));
    log.logger.info("resumed");
    log.logger.flush();
    const std::string reports = testing::internal::GetCapturedStderr();

    EXPECT_EQ(lines_of(file), std::vector<std::string>{"resumed"});
    EXPECT_EQ(reports.find("cannot open"), reports.rfind("cannot open")) << reports;
    EXPECT_NE(reports.find("cannot open"), std::string::npos) << reports;
    EXPECT_NE(reports.find("opened again"), std::string::npos) << reports;
    EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.2.log"));
}

// The log is fixed to the directory given, however the working directory moves.
TEST(FileSinkFaults, RelativeDirectoryIsFixedAtConstruction) {
    TempDirectory tmp;
    fs::create_directories(tmp.path() / "a" / "logs");
    fs::create_directories(tmp.path() / "b");
    std::unique_ptr<PlainLog> log;
    {
        WorkingDirectory cwd(tmp.path() / "a");
        log = std::make_unique<PlainLog>("logs", 100);
    }
    WorkingDirectory cwd(tmp.path() / "b");
    for (int n = 0; n < 20; ++n) log->logger.info("record {} {}", n, std::string(20, 'z'));
    log.reset();
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "logs" / "oxlet.3.log"));
    EXPECT_FALSE(fs::exists(tmp.path() / "b" / "logs"));
}

// A symbolic link is followed only when this process's user or root owns it.
TEST(FileSinkFaults, SymbolicLinkOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    TempDirectory tmp;
    const fs::path target = tmp.path() / "target.txt";
    std::ofstream(target) << "theirs\n";
    fs::create_symlink(target, tmp.path() / "oxlet.log");
    ASSERT_EQ(::lchown((tmp.path() / "oxlet.log").c_str(), 65534, 65534), 0);
    try {
        PlainLog log(tmp.path(), 1000);
        ADD_FAILURE() << "opened through another user's link";
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link owned by another user"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_file(target), "theirs\n");

    ASSERT_EQ(::lchown((tmp.path() / "oxlet.log").c_str(), 0, 0), 0);  // root's own link is followed
    {
        PlainLog log(tmp.path(), 1000);
        log.logger.info("through root's link");
    }
    EXPECT_EQ(read_file(target), "theirs\nthrough root's link\n");
}
