#include "logging/Filter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "logging/State.hpp"

namespace logging {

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
    // Bumped (under the lock) by every change, so that a threshold cached
    // under an older generation is never used again.
    std::atomic<std::uint64_t> generation{1};
    Level global_level = Level::info;
    std::unordered_map<std::string, Level, NameHash, std::equal_to<>> file_levels;
    std::vector<std::pair<std::string, Level>> package_levels;  // insertion order
};

FilterRegistry& registry() {
    static FilterRegistry instance;
    return instance;
}

// The last thresholds this thread looked up, by full path: a program logs
// from a handful of files, and with the answer cached a suppressed call costs
// a hash and a compare whatever filters are set, without taking the lock.
// An entry is valid only under the generation it was made in.
struct CachedThreshold {
    std::uint64_t generation = 0;  // 0: empty
    std::size_t hash = 0;
    std::string path;
    Level threshold = Level::info;
};

constexpr std::size_t cache_slots = 8;  // a power of two
thread_local std::array<CachedThreshold, cache_slots> threshold_cache;

// Paths differ most at their end (the file name): a cheap mix of the length
// and the last 16 bytes picks the slot; the full compare decides.
std::size_t path_hash(std::string_view path) {
    std::uint64_t tail[2] = {0, 0};
    const std::size_t count = std::min<std::size_t>(path.size(), sizeof tail);
    std::memcpy(tail, path.data() + path.size() - count, count);
    const std::uint64_t mixed = (tail[0] * 0x9E3779B97F4A7C15ull) ^ (tail[1] + path.size());
    return static_cast<std::size_t>(mixed ^ (mixed >> 29));
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool logging_active() {
    return !shut_down.load(std::memory_order_acquire) && initialized.load(std::memory_order_acquire) &&
           spdlog::default_logger_raw() != nullptr;
}

}  // namespace

void set_global_level(Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.generation.fetch_add(1, std::memory_order_release);
    r.global_level = level;
}

void set_file_level(const std::string& filename, Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.generation.fetch_add(1, std::memory_order_release);
    r.file_levels.insert_or_assign(filename, level);
}

void clear_file_level(const std::string& filename) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.generation.fetch_add(1, std::memory_order_release);
    r.file_levels.erase(filename);
}

void set_package_level(const std::string& package, Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.generation.fetch_add(1, std::memory_order_release);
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
    r.generation.fetch_add(1, std::memory_order_release);
    auto& entries = r.package_levels;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry.first == package; }),
                  entries.end());
}

void clear_filters() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.generation.fetch_add(1, std::memory_order_release);
    r.file_levels.clear();
    r.package_levels.clear();
    r.global_level = Level::info;
}

namespace {

// The threshold for `path` by the precedence rules: the file entry for its
// base name, else the first package entry it contains, else the global level.
// The caller holds the lock.
Level threshold_for(const FilterRegistry& r, std::string_view path) {
    if (const auto file = r.file_levels.find(base_name(path)); file != r.file_levels.end()) {
        return file->second;
    }
    for (const auto& [package, package_level] : r.package_levels) {
        if (path.find(package) != std::string_view::npos) return package_level;
    }
    return r.global_level;
}

}  // namespace

bool is_enabled_for(Level level, const char* filepath) {
    if (!logging_active()) return false;

    const std::string_view path = filepath ? filepath : "";
    auto& r = registry();
    const std::size_t hash = path_hash(path);
    CachedThreshold& cached = threshold_cache[hash & (cache_slots - 1)];
    Level threshold;
    if (cached.generation == r.generation.load(std::memory_order_acquire) && cached.hash == hash &&
        cached.path == path) {
        threshold = cached.threshold;
    } else {
        std::lock_guard lock(r.mutex);
        threshold = threshold_for(r, path);
        try {
            cached.path.assign(path);
            cached.generation = r.generation.load(std::memory_order_relaxed);
            cached.hash = hash;
            cached.threshold = threshold;
        } catch (...) {  // out of memory: answer uncached
            cached.generation = 0;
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
