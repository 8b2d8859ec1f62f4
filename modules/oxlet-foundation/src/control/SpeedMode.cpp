#include "control/SpeedMode.hpp"

#include <atomic>

namespace oxlet::foundation {

namespace {

// Constant-initialised, so it reads false before any code of the module runs.
// Only the value itself is shared, so relaxed loads and stores suffice.
std::atomic<bool> speed_mode_flag{false};

}  // namespace

bool is_speed_mode_enabled() { return speed_mode_flag.load(std::memory_order_relaxed); }

void set_speed_mode_enabled(bool enabled) { speed_mode_flag.store(enabled, std::memory_order_relaxed); }

}  // namespace oxlet::foundation
