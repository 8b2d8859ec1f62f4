#pragma once

#include <cstdint>

#include <spdlog/common.h>

namespace logging {

// Severity of a record; the values match spdlog's levels one to one.
enum class Level : std::int32_t {
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    error = 4,
    critical = 5,
    off = 6,
};

// Identity on 0..6; any other value (negative ones included) logs at info.
inline spdlog::level::level_enum to_spdlog_level(Level level) {
    const auto value = static_cast<std::int32_t>(level);
    if (value < 0 || value > 6) return spdlog::level::info;
    return static_cast<spdlog::level::level_enum>(value);
}

}  // namespace logging
