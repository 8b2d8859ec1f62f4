/*
 * Checks that the speed-mode flag starts off, keeps the last value stored and is one value for the
 * whole process, not one per thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "control/SpeedMode.hpp"

using oxlet::foundation::is_speed_mode_enabled;
using oxlet::foundation::set_speed_mode_enabled;

// ctest runs each test in its own process, so this sees the load-time value.
TEST(SpeedMode, OffAtStart) { EXPECT_FALSE(is_speed_mode_enabled()); }

TEST(SpeedMode, ReportsLastStoredValue) {
    set_speed_mode_enabled(true);
    set_speed_mode_enabled(true);
    EXPECT_TRUE(is_speed_mode_enabled());
    set_speed_mode_enabled(false);
    EXPECT_FALSE(is_speed_mode_enabled());
}

TEST(SpeedMode, VisibleFromOtherThreads) {
    std::thread writer([] { set_speed_mode_enabled(true); });
    writer.join();
    bool seen = false;
    // The writer is joined before this thread starts, so its store must be visible here.
    std::thread reader([&seen] { seen = is_speed_mode_enabled(); });
    reader.join();
    EXPECT_TRUE(seen);
    set_speed_mode_enabled(false);
}
