// The log file under several writers and file-system faults: two sinks on
// one directory stand for two processes (each has its own descriptors, so
// the directory lock excludes them from each other as it does processes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "TempDirectory.hpp"
#include "logging/FileSink.hpp"
#include "logging/JournalFiles.hpp"
#include "logging/JournalHeader.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/LogFile.hpp"
#include "logging/Recovery.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls `condition` until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<int> record_numbers(const fs::path& file) {
    std::vector<int> numbers;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        numbers.push_back(std::stoi(line.substr(line.rfind("record ") + 7)));
    }
    return numbers;
}

// The journal of process `pid` for the log directory `directory`, in
// /dev/shm or in the log directory; empty when it has none.
std::string journal_of(const fs::path& directory, pid_t pid) {
    const std::string absolute = fs::absolute(directory).string();
    const std::string shm_prefix =
        fmt::format("oxlet.{:016x}.{}.", logging::directory_hash(absolute), pid);
    const std::string own_prefix = fmt::format("oxlet.{}.", pid);
    const auto find_in = [](const fs::path& place, const std::string& prefix) -> std::string {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(place, ignored)) {
            const std::string name = entry.path().filename().string();
            // prefix, 16 hex digits, ".journal"
            if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 16 + 8 &&
                name.compare(name.size() - 8, 8, ".journal") == 0) {
                return entry.path().string();
            }
        }
        return {};
    };
    const std::string in_memory = find_in(logging::memory_directory, shm_prefix);
    return in_memory.empty() ? find_in(directory, own_prefix) : in_memory;
}

// Writes into a dead journal's header the append its owner had announced:
// records up to journal offset `until` going to `log` at offset 0.
bool announce_append(const std::string& journal_path, const fs::path& log, std::uint64_t until) {
    struct stat file {};
    if (::stat(log.c_str(), &file) != 0) return false;
    const std::uint64_t mark[4] = {static_cast<std::uint64_t>(file.st_dev),
                                   static_cast<std::uint64_t>(file.st_ino), 0, until};
    const int journal = ::open(journal_path.c_str(), O_WRONLY);
    if (journal < 0) return false;
    const bool written =
        ::pwrite(journal, mark, sizeof mark, offsetof(logging::JournalHeader, append_device)) ==
        static_cast<ssize_t>(sizeof mark);
    ::close(journal);
    return written;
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

// What a power cut needs synced is owed once per change of names, never per record.
TEST(LogFileSyncDue, MakeDirectoriesNamesTheParentOfEachDirectoryItMade) {
    struct Case {
        std::vector<std::string> existing;  // under the working directory
        std::vector<std::string> changed;   // deepest first
    };
    const std::vector<Case> cases = {
        {{}, {"work/.vantor", "work"}},
        {{".vantor"}, {"work/.vantor"}},
        {{".vantor/logs"}, {}},
    };
    for (const Case& c : cases) {
        TempDirectory tmp;
        const fs::path work = tmp.path() / "work";
        fs::create_directories(work);
        for (const std::string& path : c.existing) fs::create_directories(work / path);
        std::error_code error;
        const std::vector<std::string> changed =
            logging::make_directories((work / ".vantor/logs").string(), error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(fs::is_directory(work / ".vantor/logs"));
        std::vector<std::string> expected;
        for (const std::string& path : c.changed) expected.push_back((tmp.path() / path).string());
        EXPECT_EQ(changed, expected) << c.existing.size();
    }
}

TEST(LogFileSyncDue, MakingTheFileAndEachRotationOweTheDirectoryOnceAndRecordsOweNothing) {
    TempDirectory tmp;
    logging::LogFile file(tmp.path().string(), 100, 3);
    logging::SyncDue due = file.take_sync_due();
    EXPECT_EQ(due.directories, std::vector<std::string>{tmp.path().string()});  // oxlet.log was made
    EXPECT_TRUE(due.retired.empty());
    const auto write = [&](const std::string& line) {
        logging::Batch batch;
        batch.text.append(line.data(), line.data() + line.size());
        batch.records.push_back({batch.text.size()});
        const logging::LogFile::Hold hold(file);
        const logging::LogFile::Append append = file.next_append(batch, 0);
        EXPECT_TRUE(file.append(batch, 0, append.end).whole);
    };
    write(std::string(60, 'a') + "\n");
    EXPECT_TRUE(file.take_sync_due().empty());  // a record alone owes no sync of names
    write(std::string(60, 'b') + "\n");         // past 100 bytes: rotated first
    due = file.take_sync_due();
    EXPECT_EQ(due.directories, std::vector<std::string>{tmp.path().string()});
    ASSERT_EQ(due.retired.size(), 1u);  // the file rotated away, still open for its sync
    struct stat retired {};
    struct stat rotated {};
    ASSERT_EQ(::fstat(due.retired[0], &retired), 0);
    ASSERT_EQ(::stat((tmp.path() / "oxlet.1.log").c_str(), &rotated), 0);
    EXPECT_EQ(retired.st_ino, rotated.st_ino);
    ::close(due.retired[0]);
    EXPECT_TRUE(file.take_sync_due().empty());  // once per event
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
    for (const char* name : {"oxlet.1.log", "oxlet.2.log", "oxlet.3.log"}) {
        fs::create_directories(tmp.path() / name / "blocker");
    }
    PlainLog log(tmp.path(), max_size);
    testing::internal::CaptureStderr();
    for (int n = 0; n < 100; ++n) {
        log.logger.info("record {:04} {}", n, std::string(28, 'r'));  // 40 bytes
        log.logger.flush();
    }
    EXPECT_EQ(lines_of(tmp.path() / "oxlet.log").size(), 100u);  // past the cap, nothing lost

    for (const char* name : {"oxlet.1.log", "oxlet.2.log", "oxlet.3.log"})
        fs::remove_all(tmp.path() / name);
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

namespace {

// Holds the directory lock as another process would: a lock on an open file
// description of its own.
class ForeignDirectoryLock {
public:
    explicit ForeignDirectoryLock(const fs::path& directory)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~ForeignDirectoryLock() { ::close(fd_); }

private:
    int fd_;
};

// The records "r0".."r<count-1>" of `lines` in order, each once; the count
// line of dropped records is left out and its number returned in `dropped`.
void expect_in_order(const std::vector<std::string>& lines, int count, std::size_t* dropped = nullptr) {
    int next = 0;
    std::size_t counted = 0;
    for (const auto& line : lines) {
        std::size_t n = 0;
        if (std::sscanf(line.c_str(), "%zu log records below warn were dropped", &n) == 1) {
            counted += n;
            next += static_cast<int>(n);
            continue;
        }
        ASSERT_EQ(line, fmt::format("r{}", next)) << "out of order, twice or torn";
        ++next;
    }
    EXPECT_EQ(next, count);
    if (dropped)
        *dropped = counted;
    else
        EXPECT_EQ(counted, 0u);
}

// oxlet.log as a pipe whose reader takes nothing until drain_while: a stalled disk.
class StalledPipe {
public:
    // `reader`: opened at once; else a pipe nobody reads until open_reader.
    explicit StalledPipe(const fs::path& directory, bool reader = true)
        : fifo_(directory / "oxlet.log") {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        if (reader) open_reader();
    }
    void open_reader() {
        reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
    }
    ~StalledPipe() { ::close(reader_); }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    // Reads everything while `close_writer` runs, until the writer's end
    // closes; returns the lines, a record "rN ..." as its first word.
    std::vector<std::string> drain_while(const std::function<void()>& close_writer) {
        std::string drained;
        std::thread drain([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t got = ::read(reader_, buffer, sizeof buffer);
                if (got > 0)
                    drained.append(buffer, static_cast<std::size_t>(got));
                else if (got == 0)
                    break;  // the sink closed its end
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        close_writer();
        drain.join();
        std::vector<std::string> lines;
        std::istringstream in(drained);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.rfind("r", 0) == 0 ? line.substr(0, line.find(' ')) : line);
        }
        return lines;
    }

private:
    fs::path fifo_;
    int reader_ = -1;
};

}  // namespace

// Past the bound on a file that takes everything, a record waits for the
// write-out instead of being dropped: nothing is lost, no count line. A
// record larger than the whole bound is written too.
TEST(FileSinkPending, RecordsPastTheBoundOnAHealthyFileAreAllWritten) {
    TempDirectory tmp;
    constexpr std::size_t limit = 1000;
    auto sink = logging::make_file_sink(tmp.path(), logging::log_file_max_size, limit);
    spdlog::logger logger("bounded", sink);
    sink->set_pattern("%v");
    testing::internal::CaptureStderr();
    for (int n = 0; n < 300; ++n) logger.info("r{}", n);
    logger.info("r300 {}", std::string(5 * limit, 'b'));
    logger.flush();
    const std::string reports = testing::internal::GetCapturedStderr();
    const auto lines = lines_of(tmp.path() / "oxlet.log");
    ASSERT_EQ(lines.size(), 301u);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(lines[static_cast<std::size_t>(n)], fmt::format("r{}", n));
    EXPECT_EQ(lines[300], "r300 " + std::string(5 * limit, 'b'));
    EXPECT_EQ(reports, "");
}

// While a write-out is stuck (a pipe whose reader has stopped reading),
// records below warn past the bound are dropped without a wait and counted;
// once the file drains, the exact count is in the log where the records were,
// and every other record once, in order.
TEST(FileSinkPending, RecordsPastTheBoundOfAStuckFileAreDroppedAndCounted) {
    TempDirectory tmp;
    StalledPipe pipe(tmp.path());
    auto sink = logging::make_file_sink(tmp.path(), logging::log_file_max_size, 16 * 1024);
    auto logger = std::make_shared<spdlog::logger>("stuck", sink);
    sink->set_pattern("%v");
    sink->start_writer(std::chrono::milliseconds(20));
    testing::internal::CaptureStderr();
    // 400 KB: six times what the pipe holds.
    constexpr int records = 4000;
    for (int n = 0; n < records; ++n) logger->info("r{} {}", n, std::string(90, '.'));
    const auto lines = pipe.drain_while([&] {
        logger.reset();
        sink.reset();
    });
    const std::string reports = testing::internal::GetCapturedStderr();

    std::size_t dropped = 0;
    expect_in_order(lines, records, &dropped);
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(reports.find("cannot keep up writing"), std::string::npos) << reports;
    EXPECT_NE(reports.find("kept up with again"), std::string::npos) << reports;
}

// While the file takes nothing (a FIFO nobody reads: a stalled disk), the
// logging thread goes on at its own pace; once the file drains, every record
// is there once and in order. A hang here is a failure, not a wait.
TEST(FileSinkPending, LoggingThreadNeverWaitsForAStalledFile) {
    TempDirectory tmp;
    StalledPipe pipe(tmp.path());
    auto sink = logging::make_file_sink(tmp.path());
    auto logger = std::make_shared<spdlog::logger>("stalled", sink);
    sink->set_pattern("%v");
    sink->start_writer(std::chrono::milliseconds(50));

    // 600 KB: ten times what the pipe holds, well under the pending bound.
    constexpr int records = 60000;
    auto logging_loop = std::async(std::launch::async, [&] {
        for (int n = 0; n < records; ++n) logger->info("r{} {}", n, std::string(n % 13, '.'));
    });
    if (logging_loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the logging thread waited for the stalled file\n");
        std::abort();
    }
    const auto lines = pipe.drain_while([&] {
        logger.reset();
        sink.reset();  // writes out the rest, then closes
    });
    expect_in_order(lines, records);
}

// A writer that cannot get the directory lock (another process stopped while
// holding it) appends without it after the bounded wait: a warn is in the
// file when its call returns, and nothing waits for the holder.
TEST(FileSinkPending, HeldDirectoryLockDelaysAWriteOutOnlyByTheBoundedWait) {
    TempDirectory tmp;
    PlainLog log(tmp.path(), 100);
    log.logger.flush_on(spdlog::level::warn);
    log.sink->start_writer(std::chrono::milliseconds(20));
    testing::internal::CaptureStderr();
    {
        ForeignDirectoryLock held(tmp.path());
        for (int n = 0; n < 40; ++n) log.logger.info("r{}", n);
        log.logger.warn("r40");
        // Past the cap of 100 bytes: rotation waits for the lock.
        auto lines = lines_of(tmp.path() / "oxlet.log");
        expect_in_order(lines, 41);
        EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.1.log"));
    }
    log.logger.warn("after the release");
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(tmp.path() / "oxlet.1.log"));
    EXPECT_EQ(lines_of(tmp.path() / "oxlet.log"), std::vector<std::string>{"after the release"});
    EXPECT_NE(reports.find("appending without it"), std::string::npos) << reports;
    EXPECT_NE(reports.find("locked again"), std::string::npos) << reports;
}

namespace {

// A process that logs `records` records "<name> rN" into `directory` and dies
// without writing them out; returns its pid once it has ended.
pid_t log_and_die(const fs::path& directory, const std::string& name, int records) {
    const pid_t child = ::fork();
    if (child == 0) {
        auto sink = logging::make_file_sink(directory);
        spdlog::logger logger("dies", sink);
        sink->set_pattern("%v");
        for (int n = 0; n < records; ++n) logger.info("{} r{}", name, n);
        ::_exit(0);  // no destructor: the records stay in the journal only
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

// The next sink in the directory writes out what ended processes left in
// their journals, each behind one line naming the process; a journal cut
// short in the middle of its last record gives every record but that one,
// and recovery goes on with the next journal. Every journal is removed.
TEST(FileSinkRecovery, EndedProcessesJournalsAreWrittenOutAndATornLastRecordIsLeftOut) {
    TempDirectory tmp;
    const pid_t torn = log_and_die(tmp.path(), "torn", 10);
    const std::string torn_journal = journal_of(tmp.path(), torn);
    ASSERT_FALSE(torn_journal.empty());
    // Each "torn rN" record takes one frame of 8 bytes and 8 of text: the
    // tenth was being copied in when its process died, so it does not count.
    {
        const int journal = ::open(torn_journal.c_str(), O_WRONLY);
        ASSERT_GE(journal, 0);
        const std::uint64_t written = 9 * 16;
        ASSERT_EQ(::pwrite(journal, &written, sizeof written, offsetof(logging::JournalHeader, written)),
                  static_cast<ssize_t>(sizeof written));
        ::close(journal);
    }
    // This one recovers the torn journal at its first record, then dies too.
    const pid_t whole = log_and_die(tmp.path(), "whole", 5);
    ASSERT_FALSE(journal_of(tmp.path(), whole).empty());

    {
        auto sink = logging::make_file_sink(tmp.path());
        spdlog::logger logger("next", sink);
        sink->set_pattern("%v");
        logger.info("next process");
    }
    std::vector<std::string> expected{fmt::format(
        "9 log records of process {} were recovered: it ended before writing them out", torn)};
    for (int n = 0; n < 9; ++n) expected.push_back(fmt::format("torn r{}", n));
    expected.push_back(fmt::format(
        "5 log records of process {} were recovered: it ended before writing them out", whole));
    for (int n = 0; n < 5; ++n) expected.push_back(fmt::format("whole r{}", n));
    expected.push_back("next process");
    EXPECT_EQ(lines_of(tmp.path() / "oxlet.log"), expected);
    EXPECT_FALSE(fs::exists(torn_journal));
    EXPECT_EQ(journal_of(tmp.path(), whole), "");
    EXPECT_EQ(journal_of(tmp.path(), ::getpid()), "");
}

// A death during an append or right after it: the journal notes the append
// (file, offset, records) before it is made, so the recovery writes none of
// it twice and finishes a line cut short at the end of the file in place.
// Each "cut rN" record is 7 bytes of text and 16 in the journal.
TEST(FileSinkRecovery, AnAppendCutShortByADeathIsNeitherRepeatedNorLeftTorn) {
    struct Case {
        const char* what;
        int appending;                      // records in the append the death interrupted
        std::size_t reached;                // bytes of it in the file
        const char* after;                  // written after it by a process that did not recover
        std::vector<std::string> expected;  // "N" stands for the recovery line of N records
    };
    const std::vector<Case> cases = {
        {"before it reached the file",
         3,
         0,
         "",
         {"6", "cut r0", "cut r1", "cut r2", "cut r3", "cut r4", "cut r5"}},
        {"right after it", 3, 21, "", {"cut r0", "cut r1", "cut r2", "3", "cut r3", "cut r4", "cut r5"}},
        {"in a line", 3, 17, "", {"cut r0", "cut r1", "cut r2", "3", "cut r3", "cut r4", "cut r5"}},
        {"between lines", 3, 14, "", {"cut r0", "cut r1", "4", "cut r2", "cut r3", "cut r4", "cut r5"}},
        {"in a line written after",
         3,
         17,
         "\nother\n",
         {"cut r0", "cut r1", "cut", "other", "4", "cut r2", "cut r3", "cut r4", "cut r5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory tmp;
        const pid_t dead = log_and_die(tmp.path(), "cut", 6);
        const fs::path log = tmp.path() / "oxlet.log";
        std::string text;
        for (int n = 0; n < c.appending; ++n) text += fmt::format("cut r{}\n", n);
        { std::ofstream(log, std::ios::app) << text.substr(0, c.reached) << c.after; }
        ASSERT_TRUE(announce_append(journal_of(tmp.path(), dead), log, 16 * c.appending));

        {
            auto sink = logging::make_file_sink(tmp.path());
            spdlog::logger logger("next", sink);
            sink->set_pattern("%v");
            logger.info("next process");
        }
        std::vector<std::string> expected;
        for (const std::string& line : c.expected) {
            expected.push_back(
                std::isdigit(static_cast<unsigned char>(line[0]))
                    ? fmt::format("{} log records of process {} were recovered: it ended before writing "
                                  "them out",
                                  line, dead)
                    : line);
        }
        expected.push_back("next process");
        EXPECT_EQ(lines_of(log), expected);
    }
}

// A resume that found only part of an announced append whole, and then
// stopped (a death of the recoverer) or set the journal aside (a torn line
// after it): the next resume compares the records left with what the file
// holds where they would be, not with the records before them. Lines that
// repeat (one message logged again and again, "%v") show it: each is in the
// log once.
TEST(FileSinkRecovery, AResumeTakenUpAgainCountsNoRecordTheFileHoldsOnlyInPart) {
    constexpr int records = 6;  // "same": 5 bytes of text, 16 in the journal
    struct Case {
        const char* what;
        const char* after;  // written after the part of the append that landed
        bool stopped;       // the recoverer stops right after the resume
    };
    const std::vector<Case> cases = {
        {"stopped after the resume", "\nother\n", true},
        {"set aside for a torn line", "\nother", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory tmp;
        const std::string directory = fs::absolute(tmp.path()).string();
        const fs::path log = tmp.path() / "oxlet.log";
        // A pipe without a reader while it logs: every record stays in its journal.
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        const pid_t dead = ::fork();
        if (dead == 0) {
            auto sink = logging::make_file_sink(tmp.path());
            spdlog::logger logger("dies", sink);
            sink->set_pattern("%v");
            for (int n = 0; n < records; ++n) logger.info("same");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(dead, &status, 0);
        fs::remove(log);
        // Its append of three records reached the file in part (12 of 15 bytes).
        { std::ofstream(log) << "same\nsame\nsa" << c.after; }
        ASSERT_TRUE(announce_append(journal_of(tmp.path(), dead), log, 16 * 3));
        if (c.stopped) {
            // The resume alone: two records found whole.
            logging::LogFile file(directory, 1 << 20, 3);
            logging::Recovery recovery(logging::identify(directory));
            recovery.again(logging::identify(directory));
            ASSERT_TRUE(recovery.find());
            const logging::LogFile::Hold hold(file);
            ASSERT_EQ(recovery.step(file, hold), logging::Recovery::Step::more);
        }
        { PlainLog next(tmp.path(), 1 << 20); }
        const std::vector<std::string> lines = lines_of(log);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "same"), records) << read_file(log);
    }
}

// The journal whose append a death cut short finishes its line in place,
// also when the scan hands out other dead journals before it: none of them
// ends the line first. The log is a pipe without a reader while the three
// die, so that none of them recovers another.
TEST(FileSinkRecovery, ATornLineIsFinishedByItsOwnJournalWhicheverTheScanFindsFirst) {
    TempDirectory tmp;
    const fs::path log = tmp.path() / "oxlet.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    log_and_die(tmp.path(), "before", 2);
    const pid_t cut = log_and_die(tmp.path(), "cut", 6);
    log_and_die(tmp.path(), "after", 2);
    fs::remove(log);
    // "cut r0" .. "cut r2" were being appended; 17 of their 21 bytes landed.
    { std::ofstream(log) << std::string("cut r0\ncut r1\ncut r2\n").substr(0, 17); }
    ASSERT_TRUE(announce_append(journal_of(tmp.path(), cut), log, 16 * 3));

    { PlainLog next(tmp.path(), 1 << 20); }
    const std::vector<std::string> lines = lines_of(log);
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"cut r0", "cut r1", "cut r2"}));
    std::vector<std::string> records;
    for (const std::string& line : lines) {
        if (line.find(" were recovered: ") == std::string::npos) records.push_back(line);
    }
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records,
              (std::vector<std::string>{"after r0", "after r1", "before r0", "before r1", "cut r0",
                                        "cut r1", "cut r2", "cut r3", "cut r4", "cut r5"}));
}

// A file that ends in part of a line with no journal to finish it: the next
// record starts a line of its own.
TEST(FileSinkRecovery, ATornLineWithoutAJournalIsEndedBeforeTheNextRecord) {
    TempDirectory tmp;
    { std::ofstream(tmp.path() / "oxlet.log") << "whole\ntorn"; }
    {
        auto sink = logging::make_file_sink(tmp.path());
        spdlog::logger logger("next", sink);
        sink->set_pattern("%v");
        logger.info("next process");
    }
    EXPECT_EQ(read_file(tmp.path() / "oxlet.log"), "whole\ntorn\nnext process\n");
}

// A journal whose owner lives is left alone: its lock says so.
TEST(FileSinkRecovery, JournalOfALiveProcessIsNotRecovered) {
    TempDirectory tmp;
    auto first = logging::make_file_sink(tmp.path());
    spdlog::logger logger("first", first);
    first->set_pattern("%v");
    logger.info("pending in a live journal");
    const std::string journal = journal_of(tmp.path(), ::getpid());
    ASSERT_FALSE(journal.empty());
    {
        auto second = logging::make_file_sink(tmp.path());
        spdlog::logger other("second", second);
        other.info("from the second");
    }
    EXPECT_EQ(read_file(tmp.path() / "oxlet.log").find("recovered"), std::string::npos);
    logger.flush();
    EXPECT_TRUE(fs::exists(journal));
}

// The line break that ends a torn last line goes into the file with the next
// record, so it counts toward the cap: a record that, with it, would take
// the file one byte past the cap rotates first.
TEST(LogFileRotation, TheLineBreakEndingATornLineCountsTowardTheCap) {
    struct Case {
        std::size_t torn;  // bytes of the torn line already in the file
        bool rotates;      // with the record of 50 bytes, the cap of 100
    };
    for (const Case& c : {Case{49, false}, Case{50, true}}) {
        SCOPED_TRACE(c.torn);
        TempDirectory tmp;
        { std::ofstream(tmp.path() / "oxlet.log") << std::string(c.torn, 't'); }
        {
            PlainLog log(tmp.path(), 100);
            log.logger.info(std::string(49, 'r'));  // 50 bytes with its line break
        }
        const std::string kept = read_file(tmp.path() / "oxlet.log");
        EXPECT_LE(kept.size(), 100u);
        if (c.rotates) {
            EXPECT_EQ(read_file(tmp.path() / "oxlet.1.log"), std::string(c.torn, 't'));
            EXPECT_EQ(kept, std::string(49, 'r') + "\n");
        } else {
            EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.1.log"));
            EXPECT_EQ(kept, std::string(c.torn, 't') + "\n" + std::string(49, 'r') + "\n");
        }
    }
}

// One append at a time: the longest run of whole records within the cap and
// within one append, a record over either alone, and the place each goes to.
TEST(LogFileAppends, EachAppendTakesTheLongestRunThatFitsAndSaysWhereItGoes) {
    struct Case {
        std::size_t cap;
        std::vector<std::size_t> sizes;  // of the records, line breaks included
        std::vector<std::size_t> ends;   // records written after each append
    };
    const std::size_t large = logging::LogFile::largest_append;
    const std::vector<Case> cases = {
        {100, {30, 30, 30, 30}, {3, 4}},             // the fourth would pass the cap: rotated before it
        {100, {150, 10}, {1, 2}},                    // over the cap of an empty file: alone
        {10 * large, {large - 10, 20, 20}, {1, 3}},  // over one append together: split
        {10 * large, {large + 1, 10}, {1, 2}},       // larger than an append: alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        TempDirectory tmp;
        logging::LogFile file(tmp.path().string(), c.cap, 3);
        logging::Batch batch;
        for (std::size_t size : c.sizes) {
            const std::string line = std::string(size - 1, 'x') + "\n";
            batch.text.append(line.data(), line.data() + line.size());
            batch.records.push_back({batch.text.size()});
        }
        std::vector<std::size_t> ends;
        for (std::size_t first = 0; first < batch.records.size();) {
            const logging::LogFile::Hold hold(file);
            ASSERT_EQ(hold.state(), logging::LogFile::State::ready);
            ASSERT_TRUE(hold.locked());
            const logging::LogFile::Append append = file.next_append(batch, first);
            struct stat now {};
            ASSERT_EQ(::stat((tmp.path() / "oxlet.log").c_str(), &now), 0);
            EXPECT_EQ(append.place.inode, static_cast<std::uint64_t>(now.st_ino));
            EXPECT_EQ(append.place.offset, static_cast<std::uint64_t>(now.st_size));
            EXPECT_TRUE(file.append(batch, first, append.end).whole);
            ends.push_back(first = append.end);
        }
        EXPECT_EQ(ends, c.ends);
    }
}

// A writer thread that cannot be started (no more threads for the process)
// ends nothing: it is reported once, the logging thread writes out by itself
// once a write-out's worth is pending, and a writer starts once one can.
TEST(FileSinkWriter, AWriterThatCannotStartIsReportedAndTheLoggingThreadWrites) {
    TempDirectory tmp;
    testing::internal::CaptureStderr();
    logging::FileSink::refuse_writer_threads(true);
    PlainLog log(tmp.path(), logging::log_file_max_size);
    log.sink->start_writer(std::chrono::milliseconds(20));
    const std::string record(99, 'w');  // 100 bytes with its line break
    const int records = static_cast<int>(logging::FileSink::write_out_size / 100) + 10;
    for (int n = 0; n < records; ++n) log.logger.info(record);
    const std::size_t written = lines_of(tmp.path() / "oxlet.log").size();
    logging::FileSink::refuse_writer_threads(false);
    std::this_thread::sleep_for(logging::FileSink::retry_interval + std::chrono::milliseconds(100));
    log.logger.info("after");  // starts the writer, which writes it out within its interval
    const bool by_the_writer =
        wait_until([&] { return lines_of(tmp.path() / "oxlet.log").size() == std::size_t(records) + 1; },
                   std::chrono::seconds(5));
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_GT(written, 0u);  // without a flush
    EXPECT_TRUE(by_the_writer);
    EXPECT_EQ(reports.find("cannot start the writer thread"),
              reports.rfind("cannot start the writer thread"))
        << reports;
    EXPECT_NE(reports.find("cannot start the writer thread"), std::string::npos) << reports;
    EXPECT_NE(reports.find("has a writer thread again"), std::string::npos) << reports;
}

// A record too large for the journal, while the file cannot take it (a pipe
// without a reader), is dropped and counted like any other drop.
TEST(FileSinkPending, AHugeRecordTheFileCannotTakeIsCounted) {
    TempDirectory tmp;
    StalledPipe pipe(tmp.path(), false);
    constexpr std::size_t limit = 1000;
    auto sink = logging::make_file_sink(tmp.path(), logging::log_file_max_size, limit);
    auto logger = std::make_shared<spdlog::logger>("huge", sink);
    sink->set_pattern("%v");
    testing::internal::CaptureStderr();
    logger->info("r0 {}", std::string(5 * limit, 'h'));
    pipe.open_reader();
    logger->info("r1");
    logger->flush();  // opens the pipe's writing end: the drain reads until the sink closes it
    const auto lines = pipe.drain_while([&] {
        logger.reset();
        sink.reset();
    });
    testing::internal::GetCapturedStderr();
    std::size_t dropped = 0;
    expect_in_order(lines, 2, &dropped);
    EXPECT_EQ(dropped, 1u);
}

// A recovery stopped after any step (its recoverer killed there) has noted
// its progress in the dead journal's own header: the next recoverer writes
// every record that is not yet in the log, once, and none twice. The small
// cap makes each step one append of a few records.
TEST(FileSinkRecovery, ARecoveryStoppedAfterAnyStepLeavesTheNextNothingToWriteTwiceOrSkip) {
    constexpr int records = 30;       // "dead rNN": 9 bytes or fewer each
    constexpr std::size_t cap = 200;  // four files hold them twice, recovery lines included
    for (const int steps : {1, 2, 3, 4, 6, 100}) {
        SCOPED_TRACE(steps);
        TempDirectory tmp;
        const std::string directory = fs::absolute(tmp.path()).string();
        log_and_die(tmp.path(), "dead", records);
        {
            logging::LogFile file(directory, cap, 3);
            logging::Recovery recovery(logging::identify(directory));
            recovery.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
            recovery.again(logging::identify(directory));
            for (int step = 0; step < steps && recovery.find(); ++step) {
                const logging::LogFile::Hold hold(file);
                ASSERT_NE(recovery.step(file, hold), logging::Recovery::Step::waits);
            }
        }
        { PlainLog next(tmp.path(), cap); }
        std::vector<std::string> lines;
        for (const char* name : {"oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log"}) {
            if (!fs::exists(tmp.path() / name)) continue;
            for (const auto& line : lines_of(tmp.path() / name)) lines.push_back(line);
        }
        std::vector<std::string> written;
        for (const auto& line : lines) {
            if (line.find("were recovered") == std::string::npos) written.push_back(line);
        }
        std::vector<std::string> expected;
        for (int n = 0; n < records; ++n) expected.push_back(fmt::format("dead r{}", n));
        EXPECT_EQ(written, expected);
        EXPECT_FALSE(fs::exists(tmp.path() / "oxlet.4.log"));
    }
}

// A line torn by another process's death while a recovery is under way:
// the journal at hand is set aside until the line is ended, and taken up
// again where it was, behind the one recovery line it already wrote.
TEST(FileSinkRecovery, AJournalSetAsideInTheMiddleOfItsRecoveryIsNotAnnouncedTwice) {
    constexpr int records = 8000;  // "dead rNNNN": more than one append holds
    TempDirectory tmp;
    const std::string directory = fs::absolute(tmp.path()).string();
    const fs::path log = tmp.path() / "oxlet.log";
    // A pipe without a reader while it logs: every record stays in its journal.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const pid_t dead = log_and_die(tmp.path(), "dead", records);
    fs::remove(log);
    {
        logging::LogFile file(directory, 1 << 20, 3);
        logging::Recovery recovery(logging::identify(directory));
        recovery.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        recovery.again(logging::identify(directory));
        // The resume, the recovery line and the first append of records.
        for (int step = 0; step < 3; ++step) {
            ASSERT_TRUE(recovery.find());
            const logging::LogFile::Hold hold(file);
            ASSERT_EQ(recovery.step(file, hold), logging::Recovery::Step::more);
        }
        { std::ofstream(log, std::ios::app) << "torn"; }
        for (int step = 0; step < 100 && recovery.find(); ++step) {
            const logging::LogFile::Hold hold(file);
            ASSERT_NE(recovery.step(file, hold), logging::Recovery::Step::waits);
        }
        ASSERT_FALSE(recovery.pending());
    }
    std::vector<std::string> announced;
    std::vector<std::string> written;
    for (const auto& line : lines_of(log)) {
        if (line.find(" were recovered: ") != std::string::npos) {
            announced.push_back(line);
        } else if (line != "torn") {
            written.push_back(line);
        }
    }
    EXPECT_EQ(announced,
              std::vector<std::string>{fmt::format(
                  "{} log records of process {} were recovered: it ended before writing them out",
                  records, dead)});
    std::vector<std::string> expected;
    for (int n = 0; n < records; ++n) expected.push_back(fmt::format("dead r{}", n));
    EXPECT_EQ(written, expected);
}

// The directory lock of another process is waited for as long as that
// process makes progress (its appends land), however long; one that holds
// it without progress is given up on after the bounded wait.
TEST(LogFileSharing, TheLockOfAnotherProcessIsWaitedForWhileItsAppendsLand) {
    using namespace std::chrono_literals;
    for (const bool appending : {true, false}) {
        SCOPED_TRACE(appending);
        TempDirectory tmp;
        logging::LogFile file(tmp.path().string(), logging::log_file_max_size, 3);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int directory = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
            const int log = ::open((tmp.path() / "oxlet.log").c_str(), O_WRONLY | O_APPEND);
            if (directory < 0 || log < 0 || ::flock(directory, LOCK_EX) != 0) ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            // Three times the bounded wait, in appends every few milliseconds or
            // in one sleep (waking every few milliseconds, a holder on a busy
            // machine may be seen waiting for a core: that is running).
            if (!appending) std::this_thread::sleep_for(300ms);
            for (int n = 0; appending && n < 60; ++n) {
                if (::write(log, "held\n", 5) != 5) ::_exit(1);
                std::this_thread::sleep_for(5ms);
            }
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const auto start = std::chrono::steady_clock::now();
        bool locked;
        {
            const logging::LogFile::Hold hold(file);
            locked = hold.locked();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        int status = 0;
        ::waitpid(holder, &status, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(locked, appending);
        if (appending) {
            EXPECT_GT(waited, logging::LogFile::lock_wait);
        }
    }
}

// A log directory removed while the sink runs is made again at the next
// write-out, and the journal's header then names the new one, so that a
// later recovery takes it as this directory's.
TEST(FileSinkFaults, AJournalNamesTheLogDirectoryMadeAgain) {
    TempDirectory tmp;
    const fs::path logs = tmp.path() / "logs";
    fs::create_directories(logs);
    PlainLog log(logs, logging::log_file_max_size);
    log.logger.info("before");
    log.logger.flush();
    const std::string journal = journal_of(logs, ::getpid());
    ASSERT_FALSE(journal.empty());
    const auto named_inode = [&] {
        logging::JournalHeader header{};
        const int fd = ::open(journal.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ::close(fd);
        return header.directory_inode;
    };
    struct stat first {};
    ASSERT_EQ(::stat(logs.c_str(), &first), 0);
    EXPECT_EQ(named_inode(), static_cast<std::uint64_t>(first.st_ino));
    if (journal.rfind(logs.string(), 0) == 0)
        GTEST_SKIP() << "the journal is in the log directory itself";

    fs::remove_all(logs);
    fs::create_directories(tmp.path() / "keeps the old inode in use");
    log.logger.info("after");
    log.logger.flush();
    struct stat again {};
    ASSERT_EQ(::stat(logs.c_str(), &again), 0);
    if (again.st_ino == first.st_ino) GTEST_SKIP() << "the new directory got the old one's inode";
    EXPECT_EQ(named_inode(), static_cast<std::uint64_t>(again.st_ino));
    EXPECT_EQ(lines_of(logs / "oxlet.log"), std::vector<std::string>{"after"});
}

// A log directory removed and made again by someone else (another process
// of the directory, the user) before this one writes: the file opens at
// once, yet the old directory's lock excludes nobody, and a journal that
// names the old directory is not recovered after a death.
TEST(FileSinkFaults, ALogDirectoryMadeAgainByAnotherIsLockedAndNamedAsItIsNow) {
    TempDirectory tmp;
    const fs::path logs = tmp.path() / "logs";
    fs::create_directories(logs);
    const auto remake = [&] {
        fs::remove_all(logs);
        fs::create_directories(tmp.path() / "keeps the old inode in use");
        fs::create_directories(logs);
    };
    {
        logging::LogFile file(logs.string(), logging::log_file_max_size, 3);
        { const logging::LogFile::Hold hold(file); }
        remake();
        { const logging::LogFile::Hold hold(file); }  // follows the path to the new file
        ForeignDirectoryLock held(logs);
        const logging::LogFile::Hold hold(file);
        EXPECT_FALSE(hold.locked()) << "locked the removed directory, not the one the log is in";
    }

    fs::remove_all(tmp.path() / "keeps the old inode in use");
    const pid_t child = ::fork();
    if (child == 0) {
        PlainLog log(logs, logging::log_file_max_size);
        log.logger.info("before");
        log.logger.flush();
        remake();
        log.logger.info("after");
        log.logger.flush();
        log.logger.info("pending");
        ::_exit(0);  // no destructor: "pending" is in the journal only
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    testing::internal::CaptureStderr();
    { PlainLog next(logs, logging::log_file_max_size); }
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(logs / "oxlet.log"),
              (std::vector<std::string>{
                  "after",
                  fmt::format("1 log records of process {} were recovered: it ended before writing "
                              "them out",
                              child),
                  "pending"}))
        << reports;
}

namespace {

// Runs `scenario` in a child process: its exit status, or -1 when it has not
// ended within `timeout` (then it is killed).
int status_within(const std::function<int()>& scenario, std::chrono::seconds timeout) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(scenario());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

}  // namespace

// A thread that logs while another forks: the writer stopped for the fork
// stays stopped until the fork is over, so the fork neither waits for a
// writer that was told to go on nor leaves the child a writer it does not
// have (its end would wait for that thread forever).
TEST(FileSinkFork, ALogCallDuringAForkStartsNoWriterInItsMidst) {
    TempDirectory tmp;
    const int status = status_within(
        [&] {
            PlainLog log(tmp.path(), logging::log_file_max_size);
            log.sink->start_writer(std::chrono::milliseconds(20));
            std::atomic<bool> done{false};
            std::thread logging_thread([&] {
                for (int n = 0; !done.load(); ++n) log.logger.info("r{}", n);
            });
            int failed = 0;
            for (int round = 0; round < 30 && failed == 0; ++round) {
                log.sink->prepare_fork();
                const pid_t child = ::fork();
                if (child == 0) {
                    log.sink->after_fork_in_child();
                    ::alarm(10);
                    log.sink->stop_writer();  // as the end of the child does
                    ::_exit(0);
                }
                log.sink->after_fork_in_parent();
                int child_status = 0;
                ::waitpid(child, &child_status, 0);
                if (child_status != 0) failed = 2;
            }
            done = true;
            logging_thread.join();
            return failed;
        },
        std::chrono::seconds(20));
    EXPECT_NE(status, -1) << "a fork waited forever for the writer it had stopped";
    EXPECT_EQ(status, 0) << "a child waited forever for a writer it does not have";
}

namespace {

// Makes `path` append-only (it can be written but not renamed) while it lives; root only.
class AppendOnly {
public:
    explicit AppendOnly(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        set = fd_ >= 0 && change(true);
    }
    ~AppendOnly() {
        if (set) change(false);
        if (fd_ >= 0) ::close(fd_);
    }
    bool set = false;

private:
    bool change(bool on) {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int fd_;
};

}  // namespace

// A rotation whose last rename (oxlet.log to oxlet.1.log) keeps failing:
// each attempt must not push the older files one place further, or the
// next one falls off the end without any rotation having happened.
TEST(LogFileRotation, ARotationThatKeepsFailingLosesNoOlderFile) {
    TempDirectory tmp;
    std::ofstream(tmp.path() / "oxlet.1.log") << "A\n";
    std::ofstream(tmp.path() / "oxlet.2.log") << "B\n";
    std::ofstream(tmp.path() / "oxlet.3.log") << "C\n";
    logging::LogFile file(tmp.path().string(), 10, 3);
    const auto write = [&](const std::string& line) {
        logging::Batch batch;
        batch.text.append(line.data(), line.data() + line.size());
        batch.records.push_back({batch.text.size()});
        const logging::LogFile::Hold hold(file);
        const logging::LogFile::Append append = file.next_append(batch, 0);
        EXPECT_TRUE(file.append(batch, 0, append.end).whole);
    };
    write("0123456\n");
    testing::internal::CaptureStderr();
    {
        AppendOnly pinned(tmp.path() / "oxlet.log");
        if (!pinned.set) {
            testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "an append-only file needs root on a file system that has the flag";
        }
        write("L1\n");  // past the cap of 10 bytes: the rotation fails
        std::this_thread::sleep_for(logging::LogFile::retry_interval + std::chrono::milliseconds(100));
        write("L2\n");  // and fails again
    }
    std::this_thread::sleep_for(logging::LogFile::retry_interval + std::chrono::milliseconds(100));
    write("new\n");
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("cannot rotate"), std::string::npos) << reports;
    EXPECT_EQ(read_file(tmp.path() / "oxlet.log"), "new\n");
    EXPECT_EQ(read_file(tmp.path() / "oxlet.1.log"), "0123456\nL1\nL2\n");
    EXPECT_TRUE(fs::exists(tmp.path() / "oxlet.2.log"));
    EXPECT_TRUE(fs::exists(tmp.path() / "oxlet.3.log"));
    if (fs::exists(tmp.path() / "oxlet.2.log")) {
        EXPECT_EQ(read_file(tmp.path() / "oxlet.2.log"), "A\n");
    }
    if (fs::exists(tmp.path() / "oxlet.3.log")) {
        EXPECT_EQ(read_file(tmp.path() / "oxlet.3.log"), "B\n");
    }
}

// oxlet.log a pipe whose reader goes away and a new one comes: the records
// logged in between wait for the new reader, as they do for a pipe that had
// none when it was opened, or they are counted as dropped; none goes
// missing without a word in the log.
TEST(FileSinkPending, RecordsLoggedWhileAPipeHasLostItsReaderAreKeptOrCounted) {
    TempDirectory tmp;
    const fs::path fifo = tmp.path() / "oxlet.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto read_all_there = [](int reader) {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    };
    void (*const before)(int) = std::signal(SIGPIPE, SIG_IGN);  // as the interpreter has it
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string text;
    {
        PlainLog log(tmp.path(), logging::log_file_max_size);
        log.logger.info("r0");
        log.logger.flush();
        text += read_all_there(reader);
        ::close(reader);  // the reader goes away
        for (int n = 1; n < 10; ++n) {
            log.logger.info("r{}", n);
            log.logger.flush();
        }
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        log.logger.info("r10");
        log.logger.flush();
        text += read_all_there(reader);
    }
    text += read_all_there(reader);
    ::close(reader);
    std::signal(SIGPIPE, before);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::size_t dropped = 0;
    expect_in_order(lines, 11, &dropped);
}
