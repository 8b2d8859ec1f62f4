#include "logging/Filter.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "logging/State.hpp"

namespace logging {

std::atomic<bool> initialized{false};
std::atomic<bool> shut_down{false};

namespace {

// Hashes std::string and std::string_view alike so that the per-file lookup
// probes with a view of the caller's path instead of a copy.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

struct FilterRegistry {
    std::mutex mutex;
    Level global_level = Level::info;
    std::unordered_map<std::string, Level, NameHash, std::equal_to<>> file_levels;
    std::vector<std::pair<std::string, Level>> package_levels;  // insertion order
};

FilterRegistry& registry() {
    static FilterRegistry instance;
    return instance;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool logging_active() {
    return !shut_down.load(std::memory_order_acquire) &&
           initialized.load(std::memory_order_acquire) &&
           spdlog::default_logger_raw() != nullptr;
}

}  // namespace

void set_global_level(Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.global_level = level;
}

void set_file_level(const std::string& filename, Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.file_levels.insert_or_assign(filename, level);
}

void clear_file_level(const std::string& filename) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.file_levels.erase(filename);
}

void set_package_level(const std::string& package, Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& entry : r.package_levels) {
        if (entry.first == package) {
            entry.second = level;
            return;
        }
    }
    r.package_levels.emplace_back(package, level);
}

void clear_package_level(const std::string& package) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& entries = r.package_levels;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry.first == package; }),
                  entries.end());
}

void clear_filters() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.file_levels.clear();
    r.package_levels.clear();
    r.global_level = Level::info;
}

bool is_enabled_for(Level level, const char* filepath) {
    if (!logging_active()) return false;

    const std::string_view path = filepath ? filepath : "";
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Level threshold = r.global_level;
    if (const auto file = r.file_levels.find(base_name(path)); file != r.file_levels.end()) {
        threshold = file->second;
    } else {
        for (const auto& [package, package_level] : r.package_levels) {
            if (path.find(package) != std::string_view::npos) {
                threshold = package_level;
                break;
            }
        }
    }
    return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(threshold);
}

void log_filtered(Level level, const char* filepath, std::string_view message) {
    if (shut_down.load(std::memory_order_acquire) || !initialized.load(std::memory_order_acquire)) {
        return;
    }
    // Shared ownership for the duration of the call: a shutdown on another
    // thread cannot destroy the logger under us.
    const auto logger = spdlog::default_logger();
    if (!logger) return;
    // The record carries its source path; line 0 marks it as a path only.
    logger->log(spdlog::source_loc{filepath ? filepath : "", 0, ""}, to_spdlog_level(level),
                spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace logging
