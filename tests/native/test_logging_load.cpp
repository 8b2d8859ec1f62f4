// The logging core under load: several threads log at once through the
// file-aware path and through the core logger while another thread changes
// the filters, across a rotation of the log file; and a shutdown while
// threads are logging. Runs in a temporary working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "TempDirectory.hpp"
#include "logging/Core.hpp"
#include "logging/FileSink.hpp"
#include "logging/Filter.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/State.hpp"

namespace fs = std::filesystem;
using logging::Level;

namespace {

// Thread numbers must stay single digits, because the check of the written lines reads the number
// from one character of the message.
constexpr int filtered_threads = 4;
constexpr int direct_threads = 2;
constexpr int records_per_thread = 5000;
// Start the file this far below the rotation size, so that the load crosses
// exactly one rotation without writing megabytes first.
constexpr std::size_t headroom = 400 * 1024;

// Indexed by the numeric value of Level. The spellings are those of the level column in the file,
// so warn appears as "warning".
const char* const level_names[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};

// Keeps the console lines (the core writes every record to standard output
// too) out of the test output.
class StdoutSilenced {
public:
    // Works on descriptor 1 itself, so it also catches output that does not go through stdio.
    // Flushing first sends text already buffered to the real output.
    StdoutSilenced() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    // The flush must come before the descriptor is restored, or lines still buffered would show up
    // in the test output after all.
    ~StdoutSilenced() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    // Duplicate of the original standard output, held from construction until the destructor puts
    // it back and closes it.
    int saved_ = -1;
};

// Fills oxlet.log with well-formed lines up to `size` bytes.
void prefill_log_file(std::size_t size) {
    fs::create_directories(".vantor/logs");
    std::ofstream out(".vantor/logs/oxlet.log", std::ios::binary);
    std::size_t written = 0;
    // The size is tested before each line, so the file ends with a complete line and may exceed
    // the requested size by less than one line.
    for (int n = 0; written < size; ++n) {
        const std::string line = "2024-01-01 00:00:00 |     0.000s | info     | " +
                                 std::string(30, ' ') + " | filler " + std::to_string(n) + "\n";
        out << line;
        written += line.size();
    }
}

std::vector<std::string> read_log_lines() {
    std::vector<std::string> lines;
    // Oldest first: oxlet.3.log .. oxlet.1.log, then oxlet.log.
    for (const char* name : {"oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log"}) {
        // A file that does not exist fails to open and adds no lines, so the caller need not know
        // how many rotations took place.
        std::ifstream in(fs::path(".vantor/logs") / name);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// One log line taken apart; the time columns are checked for shape but not kept.
struct Line {
    std::string level;
    std::string source;  // the source column without its padding
    std::string message;
};

// Splits a line of "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v"; false when
// it does not have that shape.
bool parse_line(const std::string& text, Line& line) {
    // Static, so the expression is compiled once for thousands of lines. The source group is lazy:
    // it takes at least 30 characters and ends at the first " | " after them, so a later " | "
    // stays in the message.
    static const std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| [ \d]{5,}\.\d{3}s \| )"
                                  R"((trace|debug|info|warning|error|critical) *\| (.{30,}?) \| (.*)$)");
    std::smatch match;
    if (!std::regex_match(text, match, shape)) return false;
    const std::string level_column = text.substr(match.position(1), 8);
    if (level_column.size() != 8 || level_column.rfind(match[1].str(), 0) != 0) return false;
    // The expression accepts any number of spaces after the level, so the padding is checked here.
    // "info" with 4 spaces of padding, then " | ", puts the source 11 characters further on; one
    // space fewer gives 10 and the line is rejected.
    if (match.position(2) != match.position(1) + 11) return false;  // "%-8l | "
    line.level = match[1];
    std::string source = match[2];
    // For a source of blanks only, find_last_not_of returns npos; adding 1 wraps to 0 and the
    // whole string is erased, which gives the empty source expected of direct records.
    source.erase(source.find_last_not_of(' ') + 1);
    line.source = source;
    line.message = match[3];
    return true;
}

// The path has to contain "oxlet/step" and end in the worker's file name, so that both the package
// and the file entries set by the changer thread apply to it.
std::string filtered_path(int thread) {
    return "/robot/oxlet/step/worker_" + std::to_string(thread) + ".py";
}
// Expected source column for filtered_path: /robot/oxlet/step/worker_2.py is shown as
// s.worker_2.py, with "step" cut to its first letter and the directories before it dropped.
std::string filtered_short_name(int thread) { return "s.worker_" + std::to_string(thread) + ".py"; }

}  // namespace

TEST(LoggingLoad, ConcurrentRecordsAcrossRotationAreAllWrittenOnceAndWellFormed) {
    TempDirectory scratch;
    // Declared after scratch and therefore destroyed before it. The relative log paths used below
    // depend on this working directory.
    WorkingDirectory in_scratch(scratch.path());
    prefill_log_file(logging::log_file_max_size - headroom);
    // Thread and record number make each message unique, so the text alone identifies a record
    // when the files are read back.
    std::map<std::string, Level> passed;  // message -> level, of every record that passed
    std::set<std::string> refused;
    {
        StdoutSilenced quiet;
        logging::clear_filters();
        logging::init();
        // A failure leaves the test here, before any thread exists, and the destructor of quiet
        // still restores the output.
        ASSERT_TRUE(logging::initialized);
        // Some records are refused even if the changer thread starts late.
        logging::set_file_level("worker_0.py", Level::error);

        std::atomic<bool> start{false};
        std::atomic<bool> done{false};
        // Each thread writes only to its own slot and the outer vectors are not resized, so no
        // lock is needed. The slots are merged after the threads have been joined.
        std::vector<std::map<std::string, Level>> passed_by_thread(filtered_threads + direct_threads);
        std::vector<std::set<std::string>> refused_by_thread(filtered_threads);
        std::vector<std::thread> threads;

        for (int t = 0; t < filtered_threads; ++t) {
            threads.emplace_back([&, t] {
                const std::string path = filtered_path(t);
                while (!start) std::this_thread::yield();
                for (int n = 0; n < records_per_thread; ++n) {
                    // Cycles from trace to critical and never reaches off. Record 9 of thread 2 is
                    // a warning with the text "F2 #9 warning {} %v"; if the braces or %v were
                    // expanded on the way, the line would be reported as unknown.
                    const auto level = static_cast<Level>(n % 6);
                    const std::string message = "F" + std::to_string(t) + " #" + std::to_string(n) +
                                                " " + level_names[n % 6] + " {} %v";
                    // This answer alone decides how the record is counted. The changer may raise
                    // the threshold before the next call, and the record must still be written.
                    if (logging::is_enabled_for(level, path.c_str())) {
                        logging::log_filtered(level, path.c_str(), message);
                        passed_by_thread[t].emplace(message, level);
                    } else {
                        refused_by_thread[t].insert(message);
                    }
                }
            });
        }
        for (int d = 0; d < direct_threads; ++d) {
            threads.emplace_back([&, d] {
                // The direct threads use the slots after those of the filtered threads.
                auto& mine = passed_by_thread[filtered_threads + d];
                while (!start) std::this_thread::yield();
                for (int n = 0; n < records_per_thread; ++n) {
                    // debug, info, warn, error: the four direct functions.
                    const auto level = static_cast<Level>(1 + n % 4);
                    const std::string message = "D" + std::to_string(d) + " #" + std::to_string(n) +
                                                " " + level_names[1 + n % 4];
                    // The core logger is not subject to the filters, so every one of these records
                    // is expected in the file, whatever the changer does. The string view overload
                    // takes the text as it is, without formatting.
                    logging::core()->log(logging::to_spdlog_level(level),
                                         spdlog::string_view_t(message.data(), message.size()));
                    mine.emplace(message, level);
                }
            });
        }
        // Filters change all the time: per file, per package, globally.
        std::thread changer([&] {
            // A fixed seed repeats the same sequence of changes in each run; how it interleaves
            // with the logging threads still varies.
            std::mt19937 random(7);
            while (!start) std::this_thread::yield();
            while (!done) {
                const int t = static_cast<int>(random() % filtered_threads);
                // Includes off, which refuses all levels that the filtered threads use.
                const auto level = static_cast<Level>(random() % 7);
                switch (random() % 6) {
                    case 0:
                        logging::set_file_level("worker_" + std::to_string(t) + ".py", level);
                        break;
                    case 1:
                        logging::clear_file_level("worker_" + std::to_string(t) + ".py");
                        break;
                    case 2:
                        logging::set_package_level("oxlet/step", level);
                        break;
                    case 3:
                        logging::clear_package_level("oxlet/step");
                        break;
                    case 4:
                        logging::set_global_level(level);
                        break;
                    case 5:
                        logging::clear_filters();
                        break;
                }
                std::this_thread::yield();
            }
        });
        // Released only after all threads have been created, so that they compete from the first
        // record on.
        start = true;
        for (auto& thread : threads) thread.join();
        // Set after the logging threads have finished, so the filters keep changing for the whole
        // load.
        done = true;
        changer.join();
        logging::clear_filters();
        // The lines must have left the logger's buffers before the files are read below.
        logging::core()->flush();

        for (auto& mine : passed_by_thread) passed.insert(mine.begin(), mine.end());
        for (auto& mine : refused_by_thread) refused.insert(mine.begin(), mine.end());
    }
    // The direct threads account for exactly 10000 records, so a larger total means that filtered
    // records passed as well.
    ASSERT_GT(passed.size(), std::size_t{records_per_thread * direct_threads});
    ASSERT_FALSE(refused.empty()) << "the filter changes never refused a record";

    ASSERT_TRUE(fs::exists(".vantor/logs/oxlet.1.log")) << "the load did not cross a rotation";
    // With a second rotation absent, all lines are in oxlet.1.log and oxlet.log, and none can have
    // been rotated away.
    EXPECT_FALSE(fs::exists(".vantor/logs/oxlet.2.log"));

    std::map<std::string, int> seen;
    std::size_t filler = 0;
    std::size_t malformed = 0;
    const std::string filler_prefix =
        "2024-01-01 00:00:00 |     0.000s | info     | " + std::string(30, ' ') + " | filler ";
    for (const auto& text : read_log_lines()) {
        if (text.rfind(filler_prefix, 0) == 0) {  // our own prefill, written before init
            ++filler;
            continue;
        }
        Line line;
        if (!parse_line(text, line)) {
            // Counts every malformed line but describes just the first five, so that a broad
            // failure stays readable.
            if (++malformed <= 5) ADD_FAILURE() << "malformed line: " << text;
            continue;
        }
        // Written by the logging code itself, so it belongs to neither the passed nor the refused
        // records.
        if (line.message.rfind("Logging to directory: ", 0) == 0) continue;
        ++seen[line.message];
        const auto record = passed.find(line.message);
        if (record == passed.end()) {
            // Separates two failures: a record that got past the filter, and a text no thread
            // produced, such as two lines run together.
            ADD_FAILURE() << (refused.count(line.message) ? "refused record written: "
                                                          : "unknown record: ")
                          << text;
            continue;
        }
        EXPECT_EQ(line.level, level_names[static_cast<int>(record->second)]) << text;
        const char kind = line.message[0];
        const int thread = line.message[1] - '0';
        // Records logged directly on the core logger carry no path, so their source column must be
        // blank.
        EXPECT_EQ(line.source, kind == 'F' ? filtered_short_name(thread) : "") << text;
    }
    EXPECT_EQ(malformed, 0u);
    EXPECT_GT(filler, 0u);
    std::size_t missing = 0;
    for (const auto& [message, level] : passed) {
        const int count = seen.count(message) ? seen[message] : 0;
        // Catches lost records (0) and duplicates (2 or more) alike. The counter rises only when
        // the count is wrong, and just the first five are described.
        if (count != 1 && ++missing <= 5) ADD_FAILURE() << message << " written " << count << " times";
    }
    EXPECT_EQ(missing, 0u);
    std::printf("records passed and verified once each: %zu (refused: %zu, filler lines: %zu)\n",
                passed.size(), refused.size(), filler);
}

// Last in this file: shutdown is for good for the file-aware path.
TEST(LoggingLoad, ShutdownWhileThreadsLogDoesNotCrash) {
    TempDirectory scratch;
    WorkingDirectory in_scratch(scratch.path());
    StdoutSilenced quiet;
    logging::init();
    std::atomic<bool> stop{false};
    std::atomic<long> after_shutdown_errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = filtered_path(t);
            while (!stop) {
                // Even threads take the file-aware path, which must turn quiet after shutdown; odd
                // threads fetch the core logger each time and meet the error instead.
                if (t % 2 == 0) {
                    if (logging::is_enabled_for(Level::warn, path.c_str())) {
                        logging::log_filtered(Level::warn, path.c_str(), "filtered while shutting down");
                    }
                } else {
                    // An exception that left the thread function would end the whole process, so
                    // it has to be caught inside the loop.
                    try {
                        logging::core()->info("direct while shutting down");
                    } catch (const std::runtime_error&) {
                        ++after_shutdown_errors;  // the core is gone: the documented error
                    }
                }
            }
        });
    }
    // Gives the threads time to be logging when the shutdown arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logging::shutdown();
    // Until the direct loggers have met the shut-down core at least once; a
    // fixed pause is not enough on a loaded machine, where they may not run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after_shutdown_errors == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked while the threads still run. EXPECT rather than ASSERT matters here: an early return
    // would destroy joinable threads, which terminates the program.
    EXPECT_FALSE(logging::is_enabled_for(Level::critical, "/x/oxlet/a.py"));
    stop = true;
    for (auto& thread : threads) thread.join();
    // Zero would mean that the wait above ran into its ten second limit without a direct logger
    // ever seeing the error.
    EXPECT_GT(after_shutdown_errors.load(), 0);
    EXPECT_THROW(logging::core(), std::runtime_error);
}
