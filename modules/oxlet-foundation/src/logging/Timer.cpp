/*
 * Keeps the process-wide origin of elapsed times. init_timer stores the origin before releasing
 * the flag, so a reader that acquires true never sees the initial zero.
 */
#include "logging/Timer.hpp"

#include <chrono>

namespace logging {

std::atomic<std::int64_t> timer_origin{0};
std::atomic<bool> timer_started{false};

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void init_timer() {
    timer_origin.store(steady_now_ns(), std::memory_order_relaxed);
    timer_started.store(true, std::memory_order_release);
}

}  // namespace logging
