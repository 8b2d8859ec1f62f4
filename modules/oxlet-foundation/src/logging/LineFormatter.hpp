#pragma once

#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>

// The line layout of the log, on the console and in the file alike, and the
// way one record is laid out once for both sinks.
namespace logging {

inline constexpr const char* line_pattern = "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v";

// Local time, platform line ending, the %E and %* fields, line_pattern.
std::unique_ptr<spdlog::pattern_formatter> make_line_formatter();

// Formats as `inner` does and keeps the line on the calling thread, where
// take_shared_line finds it. The logger hands a record to its sinks one after
// the other on the logging thread, so the console, which the core's logger
// calls first, formats the record and the file sink takes its line.
class SharedLineFormatter final : public spdlog::formatter {
public:
    explicit SharedLineFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::unique_ptr<spdlog::formatter> inner_;
};

// The line a SharedLineFormatter made for `msg` on this thread, valid until
// it formats the next record here; null when it made none. Taken once.
const spdlog::memory_buf_t* take_shared_line(const spdlog::details::log_msg& msg);

}  // namespace logging
