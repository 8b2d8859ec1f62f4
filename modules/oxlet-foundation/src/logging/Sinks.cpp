/*
 * Builds the shared file sink with a fixed rotated-file count; callers choose directory, size and
 * pending limit.
 */
#include "logging/Sinks.hpp"

namespace logging {

std::shared_ptr<FileSink> make_file_sink(const std::filesystem::path& log_directory,
                                         std::size_t max_size, std::size_t pending_limit) {
    return std::make_shared<FileSink>(log_directory, max_size, log_file_rotated_count, pending_limit);
}

}  // namespace logging
