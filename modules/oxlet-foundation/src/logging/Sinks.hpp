#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include <spdlog/pattern_formatter.h>

#include "logging/FileSink.hpp"

// What the logging core is built from, kept apart so that its pieces can be
// exercised without touching the process-wide logger.
namespace logging {

inline constexpr const char* line_pattern = "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v";
inline constexpr std::size_t log_file_max_size = 5 * 1024 * 1024;
inline constexpr std::size_t log_file_rotated_count = 3;

// Local time, platform line ending, the %E and %* fields, line_pattern.
std::unique_ptr<spdlog::pattern_formatter> make_line_formatter();

// Appends to `log_directory`/oxlet.log and rotates to oxlet.1.log ..
// oxlet.3.log before a write that would take it past `max_size` bytes.
std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size = log_file_max_size);

}  // namespace logging
