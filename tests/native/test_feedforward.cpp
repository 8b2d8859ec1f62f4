/*
 * Checks the arithmetic of a feedforward controller and the defaults and copying of a motor
 * calibration record. The controller's output is a static term carrying the sign of the velocity,
 * plus a velocity term and an acceleration term. Its config is public and is read at each call, so
 * most tests fix one set of gains and vary only the inputs. No state passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/Feedforward.hpp"
#include "control/MotorCalibration.hpp"

using oxlet::foundation::Feedforward;
using oxlet::foundation::FeedforwardController;
using oxlet::foundation::MotorCalibration;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(FeedforwardController, WorkedValues) {
    const FeedforwardController ff(Feedforward{0.1, 2.0, 0.5});
    struct Case {
        double velocity, acceleration, expected;
    };
    // With gains 0.1, 2.0 and 0.5, the second case is -0.1 - 2.0 + 1.0 = -1.1. The 1e-9 cases show
    // the full static term arriving with the slightest motion: 0.1 + 2e-9.
    const Case cases[] = {
        {1.0, 0.0, 2.1},          {-1.0, 2.0, -1.1},          {0.0, 2.0, 1.0},
        {1e-9, 0.0, 0.100000002}, {-1e-9, 0.0, -0.100000002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.velocity);
        EXPECT_NEAR(ff.calculate(c.velocity, c.acceleration), c.expected, 1e-15);
    }
}

TEST(FeedforwardController, StandstillLeavesStaticTermOut) {
    const FeedforwardController ff(Feedforward{5.0, 2.0, 0.5});
    // -0.0 compares equal to 0.0 but has its sign bit set, so taking the sign from that bit would
    // wrongly add -5.0 here.
    for (double zero : {0.0, -0.0}) {
        SCOPED_TRACE(std::signbit(zero) ? "-0" : "+0");
        EXPECT_EQ(ff.calculate(zero, 0.0), 0.0);
        EXPECT_EQ(ff.calculate(zero, 3.0), 1.5);
        EXPECT_EQ(ff.calculate(zero, -3.0), -1.5);
    }
}

TEST(FeedforwardController, StaticTermDependsOnlyOnSign) {
    const FeedforwardController ff(Feedforward{0.25, 0.0, 0.0});
    const double smallest = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(ff.calculate(smallest, 0.0), 0.25);
    EXPECT_EQ(ff.calculate(-smallest, 0.0), -0.25);
    EXPECT_EQ(ff.calculate(1e300, 0.0), 0.25);
    EXPECT_EQ(ff.calculate(-1e300, 0.0), -0.25);
}

TEST(FeedforwardController, NaNPropagates) {
    const FeedforwardController ff(Feedforward{0.1, 2.0, 0.5});
    EXPECT_TRUE(std::isnan(ff.calculate(kNaN, 0.0)));
    EXPECT_TRUE(std::isnan(ff.calculate(-kNaN, 0.0)));
    EXPECT_TRUE(std::isnan(ff.calculate(0.0, kNaN)));
    EXPECT_TRUE(std::isnan(ff.calculate(1.0, kNaN)));
    // Infinite velocity with a zero gain is inf * 0.
    EXPECT_TRUE(std::isnan(FeedforwardController(Feedforward{}).calculate(kInf, 0.0)));
}

TEST(FeedforwardController, DefaultIsZeroForFiniteInputs) {
    const FeedforwardController ff(Feedforward{});
    // EXPECT_EQ accepts -0.0 as 0.0, so the sign of a zero result doesn't matter.
    for (double v : {-3.0, -0.0, 0.0, 1e-12, 7.5}) {
        for (double a : {-1.0, 0.0, 4.0}) EXPECT_EQ(ff.calculate(v, a), 0.0);
    }
}

TEST(FeedforwardController, ConfigChangesApplyToNextCall) {
    FeedforwardController ff(Feedforward{});
    ff.config.kS = 0.2;
    EXPECT_EQ(ff.calculate(1.0, 0.0), 0.2);
    EXPECT_EQ(ff.calculate(0.0, 0.0), 0.0);
    ff.config = Feedforward{0.0, 3.0, 0.0};
    // 3.0 * 2.0 = 6.0; a leftover kS of 0.2 would give 6.2.
    EXPECT_EQ(ff.calculate(2.0, 1.0), 6.0);
}

TEST(MotorCalibration, Defaults) {
    const MotorCalibration defaults;
    EXPECT_EQ(defaults.ticks_to_rad, 0.004363323129985824);
    EXPECT_DOUBLE_EQ(defaults.ticks_to_rad, 2.0 * std::acos(-1.0) / 1440.0);
    EXPECT_EQ(defaults.vel_lpf_alpha, 0.5);
    EXPECT_FALSE(defaults.pid.has_value());

    const MotorCalibration leading{0.001, 0.25};
    EXPECT_EQ(leading.ticks_to_rad, 0.001);
    EXPECT_FALSE(leading.pid.has_value());
}

TEST(MotorCalibration, CopyCarriesItsOwnGains) {
    MotorCalibration original{0.001, 0.25, oxlet::foundation::PidGains{2.5, 0.1, 0.0}};
    MotorCalibration copy = original;
    // Changed after the copy, so gains shared between the two would show 9.0 below.
    original.pid->kp = 9.0;
    ASSERT_TRUE(copy.pid.has_value());
    EXPECT_EQ(copy.pid->kp, 2.5);
}
