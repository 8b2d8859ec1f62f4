#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "logging/FileSink.hpp"
#include "logging/LineFormatter.hpp"

// What the logging core is built from, kept apart so that its pieces can be
// exercised without touching the process-wide logger.
namespace logging {

inline constexpr std::size_t log_file_max_size = 5 * 1024 * 1024;
inline constexpr std::size_t log_file_rotated_count = 3;

// Appends to `log_directory`/oxlet.log and rotates to oxlet.1.log ..
// oxlet.3.log before a write that would take it past `max_size` bytes;
// keeps at most `pending_limit` bytes of records not yet written.
std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size = log_file_max_size,
                                         std::size_t pending_limit = FileSink::default_pending_limit);

}  // namespace logging
