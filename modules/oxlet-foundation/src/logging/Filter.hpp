#pragma once

#include <string>
#include <string_view>

#include "logging/Level.hpp"

// The filter registry: a global minimum level, per-file levels keyed by base
// name and per-package levels keyed by a path substring (first inserted match
// wins). Every operation is safe from any thread at any time.
namespace logging {

void set_global_level(Level level);
void set_file_level(const std::string& filename, Level level);
void clear_file_level(const std::string& filename);
void set_package_level(const std::string& package, Level level);
void clear_package_level(const std::string& package);
// Empties the file and package entries and puts the global level back to info.
void clear_filters();

// False before init, after shutdown and without a default logger; otherwise
// compares `level` with the threshold of the file entry, else the first
// matching package entry, else the global level. A null path reads as "".
bool is_enabled_for(Level level, const char* filepath);

// Writes `message` as plain text through the default logger with `filepath`
// as the record's source (null for none). Does not filter: callers ask
// is_enabled_for first. Silent before init and after shutdown.
void log_filtered(Level level, const char* filepath, std::string_view message);

}  // namespace logging
