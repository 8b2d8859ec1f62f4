#pragma once

#include <atomic>
#include <cstdint>

// Origin of the elapsed time shown in every log line.
namespace logging {

// Nanoseconds on the steady clock; meaningful only once timer_started is set.
// Atomic because every thread that formats a record reads them.
extern std::atomic<std::int64_t> timer_origin;
extern std::atomic<bool> timer_started;

std::int64_t steady_now_ns();

// Moves the origin to now; the first call also marks the timer as started.
// Independent of init, which calls it too. Bound as initialize_timer.
void init_timer();

}  // namespace logging
