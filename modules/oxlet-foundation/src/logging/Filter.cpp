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

// The threshold of every path while no file or package entry is set, so that
// the global level decides without the path; `path_decides` otherwise. Set
// under the registry's lock by every change, read without it.
constexpr std::int64_t path_decides = INT64_MIN;
constinit std::atomic<std::int64_t> every_path_threshold{static_cast<std::int32_t>(Level::info)};

// One change of the registry, under its lock: the generation is bumped
// first, so that no threshold cached before the change is used after it, and
// the shortcut is published last.
class Change {
public:
    Change() : lock_(registry_.mutex) { registry_.generation.fetch_add(1, std::memory_order_release); }
    ~Change() {
        const bool global_decides = registry_.file_levels.empty() && registry_.package_levels.empty();
        every_path_threshold.store(
            global_decides ? static_cast<std::int32_t>(registry_.global_level) : path_decides,
            std::memory_order_release);
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    FilterRegistry& registry() { return registry_; }

private:
    FilterRegistry& registry_ = logging::registry();
    std::lock_guard<std::mutex> lock_;
};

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
    if (path.size() >= sizeof tail) {  // the usual path: one fixed-size load
        std::memcpy(tail, path.data() + path.size() - sizeof tail, sizeof tail);
    } else {
        std::memcpy(tail, path.data(), path.size());
    }
    const std::uint64_t mixed = (tail[0] * 0x9E3779B97F4A7C15ull) ^ (tail[1] + path.size());
    return static_cast<std::size_t>(mixed ^ (mixed >> 29));
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void set_global_level(Level level) {
    Change change;
    change.registry().global_level = level;
}

void set_file_level(const std::string& filename, Level level) {
    Change change;
    change.registry().file_levels.insert_or_assign(filename, level);
}

void clear_file_level(const std::string& filename) {
    Change change;
    change.registry().file_levels.erase(filename);
}

void set_package_level(const std::string& package, Level level) {
    Change change;
    for (auto& entry : change.registry().package_levels) {
        if (entry.first == package) {
            entry.second = level;
            return;
        }
    }
    change.registry().package_levels.emplace_back(package, level);
}

void clear_package_level(const std::string& package) {
    Change change;
    auto& entries = change.registry().package_levels;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry.first == package; }),
                  entries.end());
}

void clear_filters() {
    Change change;
    auto& r = change.registry();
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

// The threshold for `path`, from this thread's cache or else under the lock.
Level cached_threshold(const char* filepath) {
    const std::string_view path = filepath ? filepath : "";
    auto& r = registry();
    const std::size_t hash = path_hash(path);
    // The thread's cache found once: its address is not cheap in a shared library.
    CachedThreshold* const slots = threshold_cache.data();
    CachedThreshold& cached = slots[hash & (cache_slots - 1)];
    if (cached.generation == r.generation.load(std::memory_order_acquire) && cached.hash == hash &&
        cached.path == path) {
        return cached.threshold;
    }
    std::lock_guard lock(r.mutex);
    const Level threshold = threshold_for(r, path);
    try {
        cached.path.assign(path);
        cached.generation = r.generation.load(std::memory_order_relaxed);
        cached.hash = hash;
        cached.threshold = threshold;
    } catch (...) {  // out of memory: answer uncached
        cached.generation = 0;
    }
    return threshold;
}

}  // namespace

bool is_enabled_for(Level level, const char* filepath) {
    if (!filtered_path_on()) return false;
    const std::int64_t every_path = every_path_threshold.load(std::memory_order_acquire);
    const std::int32_t threshold = every_path != path_decides
                                       ? static_cast<std::int32_t>(every_path)
                                       : static_cast<std::int32_t>(cached_threshold(filepath));
    if (static_cast<std::int32_t>(level) < threshold) return false;
    // A record that passes still needs a logger to go to (spdlog's registry
    // can be emptied under the marks, by a shutdown on another thread: asked
    // under the registry's lock).
    return spdlog::default_logger() != nullptr;
}

void log_filtered(Level level, const char* filepath, std::string_view message) {
    if (!filtered_path_on()) return;
    // Shared ownership for the duration of the call: a shutdown on another
    // thread cannot destroy the logger under us.
    const auto logger = spdlog::default_logger();
    if (!logger) return;
    // The record carries its source path; line 0 marks it as a path only.
    logger->log(spdlog::source_loc{filepath ? filepath : "", 0, ""}, to_spdlog_level(level),
                spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace logging
