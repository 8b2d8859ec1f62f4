#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/pattern_formatter.h>

// The two fields of the log line that spdlog does not provide. Both are
// stateless and ignore any width given to their flag in the pattern.
namespace logging {

// %E: seconds since the timer origin, "{:>9.3f}s", truncated to whole
// milliseconds; "    0.000s" before the timer was ever started.
class ElapsedTimeFormatter : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
                spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

// %*: short name of the record's source file (msg.source.filename), padded
// to 30 columns (never cut); 30 blanks for a record without one.
class SourceFileFormatter : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
                spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

inline constexpr std::size_t source_column_width = 30;

// Appends `elapsed_ns` as the %E field shows it.
void append_elapsed_time(std::int64_t elapsed_ns, spdlog::memory_buf_t& dest);

// Appends the short name of `path`: "a/oxlet/step/motion/drive.py" becomes
// "s.m.drive.py", "modules/oxlet-motion/src/Odometry" becomes "m.Odometry",
// anything else the initials of its directories and the file name.
void shorten_source_path(const char* path, spdlog::memory_buf_t& dest);

}  // namespace logging
