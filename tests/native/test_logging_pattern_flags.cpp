/*
 * Checks the text of log lines, from single columns up to the whole layout that
 * make_line_formatter builds. The helpers render one piece into a spdlog buffer and hand it back
 * as a string, so the tests compare plain text. The start of the timer is shared state of the
 * process, so the tests that depend on it set it themselves before they format anything. The last
 * test sends records from three threads into one sink and parses the finished lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "LoggingTestSupport.hpp"
#include "logging/Filter.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "logging/FileSink.hpp"
#include "logging/LineFormatter.hpp"
#include "logging/PatternFlags.hpp"
#include "logging/State.hpp"
#include "logging/Timer.hpp"

namespace {

std::string text_of(const spdlog::memory_buf_t& buf) { return std::string(buf.data(), buf.size()); }

std::string elapsed_text(std::int64_t ns) {
    spdlog::memory_buf_t buf;
    logging::append_elapsed_time(ns, buf);
    return text_of(buf);
}

std::string short_name(const char* path) {
    spdlog::memory_buf_t buf;
    logging::shorten_source_path(path, buf);
    return text_of(buf);
}

// Renders a single flag without a formatter around it. The clone is a temporary that lives until
// the end of its statement, which is long enough for format to fill buf.
template <typename Flag>
std::string field(const Flag& flag, const char* source_file = "") {
    const spdlog::details::log_msg msg(spdlog::source_loc{source_file, 0, ""}, "core",
                                       spdlog::level::info, "message");
    const std::tm tm_time{};
    spdlog::memory_buf_t buf;
    flag.clone()->format(msg, tm_time, buf);  // clone as the pattern formatter does
    return text_of(buf);
}

}  // namespace

// Digits beyond the millisecond are dropped: 1'999'900'000 ns is 1999.9 ms and gives 1.999s. The
// nine columns cover the number only; the 's' comes after them as a tenth character.
TEST(ElapsedTime, ThreeDecimalsTruncatedRightAlignedInNineColumns) {
    const struct {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "    0.000s"},
        {4'200'000, "    0.004s"},
        {1'999'900'000, "    1.999s"},  // truncated, not rounded
        {12'345'900'000, "   12.345s"},
        {1'234'500'000'000, " 1234.500s"},
        {99'999'999'000'000, "99999.999s"},
        {100'000'000'000'000, "100000.000s"},  // wider than 9 columns: written in full
    };
    for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.ns), c.text) << c.ns;
}

TEST(ElapsedTime, SameTextAsTheDoubleFormat) {
    auto as_double = [](std::int64_t milliseconds) {
        return fmt::format("{:>9.3f}s", static_cast<double>(milliseconds) / 1000.0);
    };
    // Steps of 7 ms run through every combination of three decimals, as 7 and 1000 share no
    // factor. The added 999'999 ns is the largest remainder below a millisecond and must not show
    // in the text.
    for (std::int64_t ms = 0; ms < 2'000'000; ms += 7) {
        ASSERT_EQ(elapsed_text(ms * 1'000'000 + 999'999), as_double(ms)) << ms;
    }
    // 99'999'999 ms is 99999.999s, the last value that fits the nine columns. The largest entry is
    // about 9.007e18 ns, still below the signed 64-bit limit of about 9.223e18.
    for (std::int64_t ms : {99'999'999LL, 100'000'000LL, 123'456'789'012LL, 9'007'199'254'740LL}) {
        EXPECT_EQ(elapsed_text(ms * 1'000'000), as_double(ms)) << ms;
    }
    // Truncation goes towards zero here too: -4.2 ms becomes -4 ms, not -5.
    EXPECT_EQ(elapsed_text(-4'200'000), as_double(-4));
}

TEST(ElapsedTime, FieldBeforeAndAfterTimerStart) {
    logging::timer_started = false;
    EXPECT_EQ(field(logging::ElapsedTimeFormatter{}), "    0.000s");

    logging::init_timer();
    // std::stod skips the padding in front and stops at the trailing 's'.
    EXPECT_LT(std::stod(field(logging::ElapsedTimeFormatter{})), 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const double later = std::stod(field(logging::ElapsedTimeFormatter{}));
    // sleep_for waits at least the time asked for, so 0.120 is a firm lower bound even after
    // truncation. The upper bound is wide to leave room for a busy machine.
    EXPECT_GE(later, 0.120);
    EXPECT_LT(later, 5.0);

    logging::init_timer();  // a restart counts from zero again
    EXPECT_LT(std::stod(field(logging::ElapsedTimeFormatter{})), later);
}

TEST(ShortSourceName, ExamplesOfEachForm) {
    // After "oxlet/" only the rest counts: step/motion/drive.py gives the initials s and m, then
    // the full last name. After "oxlet-" the initial of the name that follows stands before the
    // last segment, so oxlet-motion gives "m.Odometry". With no name after the marker, every
    // directory gives its initial, as in "m.o.s.Odometry".
    const struct {
        const char* path;
        const char* short_name;
    } cases[] = {
        {"C:/work/robot/oxlet/step/motion/drive.py", "s.m.drive.py"},
        {"C:\\work\\robot\\oxlet\\step\\motion\\drive.py", "s.m.drive.py"},
        {"oxlet/drive.py", "drive.py"},
        {"modules/oxlet-motion/src/Odometry", "m.Odometry"},
        {"modules/oxlet-/src/Odometry", "m.o.s.Odometry"},
        {"src/utils/fused_odometry", "s.u.fused_odometry"},
        {"./tools/check.py", "t.check.py"},
        {"../x/y", "..x.y"},
        {"main.py", "main.py"},
        // Package form: empty segments skipped, a trailing '/' leaves only initials.
        {"robot/oxlet//step///drive.py", "s.drive.py"},
        {"robot/oxlet/step/", "s"},
        {"robot/oxlet/", ""},
        // Markers are plain substrings; "oxlet/" wins over an earlier "oxlet-".
        {"lib/myoxlet/run.py", "run.py"},
        {"modules/oxlet-core/oxlet/io/pins.py", "i.pins.py"},
        {"oxlet-motion", "m.oxlet-motion"},
        {"tools/oxlet-", "t.oxlet-"},
        // Fallback: empty and "." segments give no initial; a trailing '/' no name.
        {"a//b/./c.py", "a.b.c.py"},
        {"a/b/", "a.b."},
        {"C:relative.py", "C:relative.py"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_name(c.path), c.short_name) << c.path;
}

TEST(ShortSourceName, FieldPaddedToThirtyColumnsNeverCut) {
    const logging::SourceFileFormatter flag;
    // "s.m.drive.py" has 12 characters, so 18 blanks fill the 30 columns.
    EXPECT_EQ(field(flag, "C:\\work\\robot\\oxlet\\step\\motion\\drive.py"),
              "s.m.drive.py" + std::string(18, ' '));
    EXPECT_EQ(field(flag, ""), std::string(30, ' '));
    EXPECT_EQ(field(flag, nullptr), std::string(30, ' '));
    EXPECT_EQ(field(flag, "robot/oxlet/"), std::string(30, ' '));

    // The boundary pair: 30 characters need no padding, and 31 are written in full at the price of
    // shifting the columns behind. Neither holds a slash, so shortening leaves them alone.
    const std::string thirty(30, 'x');
    const std::string thirty_one(31, 'y');
    EXPECT_EQ(field(flag, thirty.c_str()), thirty);
    EXPECT_EQ(field(flag, thirty_one.c_str()), thirty_one);
}

TEST(LineFormatter, LaysOutEveryField) {
    auto formatter = logging::make_line_formatter();
    // The layout below accepts only elapsed times under one second, so the timer is restarted just
    // before the lines are formatted.
    logging::init_timer();
    const struct {
        spdlog::level::level_enum level;
        const char* source;
        const char* level_text;
        const char* source_text;
    } cases[] = {
        {spdlog::level::warn, "src/utils/fused_odometry", "warning ", "s.u.fused_odometry            "},
        {spdlog::level::critical, "", "critical", "                              "},
        {spdlog::level::trace, "main.py", "trace   ", "main.py                       "},
    };
    for (const auto& c : cases) {
        // The braces in the message must come out as they are, which shows that the payload is not
        // taken as a format string.
        const spdlog::details::log_msg msg(spdlog::source_loc{c.source, 0, ""}, "core", c.level,
                                           "{} stays");
        spdlog::memory_buf_t buf;
        formatter->clone()->format(msg, buf);
        const std::string line = text_of(buf);
        const std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|     0\.\d{3}s \| )" +
                                std::string(c.level_text) + R"( \| )" + c.source_text +
                                R"( \| \{\} stays\n)");
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
}

// Each thread's records show that thread's source file, also when threads
// write at the same time.
TEST(LineFormatter, SourceFileIsPerThread) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(logging::make_line_formatter());
    install_default_logger(sink);
    // Held in an optional so that it can be ended at a chosen point: after the threads are joined
    // and before the loggers are dropped.
    std::optional<LoggingMarks> active(std::in_place, true);

    const char* const sources[] = {"a/left.py", "b/right.py", "c/middle.py"};
    std::vector<std::thread> threads;
    for (const char* source : sources) {
        threads.emplace_back([source] {
            // The path is also the message, so each line carries the value its source column has
            // to match.
            for (int i = 0; i < 500; ++i) logging::log_filtered(logging::Level::info, source, source);
        });
    }
    for (auto& thread : threads) thread.join();
    active.reset();
    spdlog::drop_all();

    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const auto message = line.substr(line.rfind(" | ") + 3);
        const auto slash = message.find('/');
        // "a/left.py" gives "a" + "." + "left.py", the short form for one directory.
        const std::string expected = message.substr(0, 1) + "." + message.substr(slash + 1);
        // The searched text is 14 characters long, so the comparison starts at the first character
        // of the source column.
        EXPECT_EQ(line.substr(line.find(" | info     | ") + 14, expected.size()), expected) << line;
    }
    EXPECT_EQ(count, 1500);
}
