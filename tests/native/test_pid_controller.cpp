/*
 * Drives the PID controller through sequences of errors and time steps and compares output,
 * integral and filtered derivative with values worked out by hand. An update depends on the
 * integral, the previous error and the filtered derivative left by earlier ones, so the order of
 * calls within a test is part of the expectation. Where a test needs a fresh start it builds a new
 * controller or calls reset, which clears that state but keeps the gains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/PidController.hpp"

using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

namespace {

// The other fields keep their defaults, and the expected numbers below rely on them, such as a
// derivative smoothing factor of 0.1 and output limits of -10 and 10.
PidConfig gains(double kp, double ki, double kd) {
    PidConfig c;
    c.kp = kp;
    c.ki = ki;
    c.kd = kd;
    return c;
}

constexpr double kTol = 1e-12;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(PidController, WorkedSequence) {
    PidController pid(gains(1.0, 0.5, 0.2));
    struct Step {
        double error, dt, out, integral, derivative;
    };
    // Row 2: the integral is 0.1 + 0.5 * 0.1 = 0.15; the raw derivative (0.5 - 1) / 0.1 = -5 is
    // filtered to -0.5; the output is 0.5 + 0.5 * 0.15 - 0.2 * 0.5 = 0.475. Row 3 has no time
    // step, so it returns 0 and changes no state. Row 4 lies inside the deadband and leaves the
    // integral alone, while the derivative becomes 0.1 * -4.95 + 0.9 * -0.5 = -0.945.
    const Step steps[] = {
        {1.0, 0.1, 1.05, 0.1, 0.0},
        {0.5, 0.1, 0.475, 0.15, -0.5},
        {0.5, 0.0, 0.0, 0.15, -0.5},
        {0.005, 0.1, -0.109, 0.15, -0.945},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.error);
        EXPECT_NEAR(pid.update(s.error, s.dt), s.out, kTol);
        EXPECT_NEAR(pid.integral(), s.integral, kTol);
        EXPECT_NEAR(pid.derivative(), s.derivative, kTol);
    }
}

TEST(PidController, DefaultConfigClampsOutput) {
    PidController pid(PidConfig{});
    EXPECT_DOUBLE_EQ(pid.update(2.0, 0.1), 2.0);
    EXPECT_DOUBLE_EQ(pid.update(12.0, 0.1), 10.0);
    // Clamping the output does not touch the state: the raw derivative (12 - 2) / 0.1 = 100 is
    // filtered to 10 as usual.
    EXPECT_NEAR(pid.derivative(), 10.0, kTol);
    EXPECT_DOUBLE_EQ(pid.update(-50.0, 0.1), -10.0);
}

TEST(PidController, NonPositiveTimeStepChangesNothing) {
    for (double dt : {0.0, -0.01}) {
        PidController pid(gains(1.0, 1.0, 1.0));
        // A rejected step returns 0, not the last output.
        EXPECT_EQ(pid.update(5.0, dt), 0.0);
        EXPECT_EQ(pid.integral(), 0.0);
        // Still the first accepted update: no derivative kick despite kd = 1.
        EXPECT_NEAR(pid.update(1.0, 0.1), 1.0 + 0.1, kTol);
        EXPECT_EQ(pid.derivative(), 0.0);

        const double integral = pid.integral();
        EXPECT_EQ(pid.update(3.0, dt), 0.0);
        EXPECT_EQ(pid.integral(), integral);
        // prev_error is still 1.0: raw derivative (2 - 1) / 0.1 = 10, filtered 1.
        pid.update(2.0, 0.1);
        EXPECT_NEAR(pid.derivative(), 1.0, kTol);
    }
}

TEST(PidController, FirstUpdateAfterResetHasNoDerivative) {
    PidController pid(gains(0.0, 0.0, 1.0));
    pid.update(1.0, 0.1);
    pid.update(5.0, 0.1);
    EXPECT_NE(pid.derivative(), 0.0);
    // reset has to forget the previous error as well. If 5.0 were kept, the next update would see
    // a raw derivative of (9 - 5) / 0.1 = 40 and return 4.
    pid.reset();
    EXPECT_EQ(pid.integral(), 0.0);
    EXPECT_EQ(pid.derivative(), 0.0);
    EXPECT_EQ(pid.update(9.0, 0.1), 0.0);  // error jumped, kd = 1, still no kick
    EXPECT_EQ(pid.derivative(), 0.0);
}

TEST(PidController, Deadband) {
    PidConfig c = gains(0.0, 1.0, 0.0);
    c.integral_deadband = 0.5;
    PidController pid(c);
    // With dt = 1 and ki = 1, an accepted step adds exactly its error to the integral.
    pid.update(0.5, 1.0);
    EXPECT_EQ(pid.integral(), 0.0);  // at the deadband: held
    pid.update(-0.5, 1.0);
    EXPECT_EQ(pid.integral(), 0.0);
    pid.update(0.5000001, 1.0);
    EXPECT_DOUBLE_EQ(pid.integral(), 0.5000001);
    pid.update(0.1, 1.0);
    EXPECT_DOUBLE_EQ(pid.integral(), 0.5000001);  // inside: neither grows nor decays
}

TEST(PidController, IntegralClampedToLimit) {
    PidConfig c = gains(0.0, 1.0, 0.0);
    c.integral_max = 2.5;
    c.output_max = 100.0;
    PidController pid(c);
    // Each step adds 0.3, so the ninth would pass 2.5 and is cut. The lower bound is the same
    // limit negated, and the limit itself is stored, so exact comparison works.
    for (int i = 0; i < 100; ++i) pid.update(3.0, 0.1);
    EXPECT_EQ(pid.integral(), 2.5);
    for (int i = 0; i < 100; ++i) pid.update(-3.0, 0.1);
    EXPECT_EQ(pid.integral(), -2.5);
}

TEST(PidController, SmoothingFactorBounds) {
    // (alpha, expected filtered derivative after 0 -> 1 with dt 0.5: raw 2)
    const std::pair<double, double> cases[] = {
        {1.0, 2.0}, {0.0, 0.0}, {2.5, 2.0}, {-1.0, 0.0}, {0.25, 0.5}};
    for (const auto& [alpha, expected] : cases) {
        SCOPED_TRACE(alpha);
        PidConfig c = gains(0.0, 0.0, 1.0);
        // Factors outside 0 to 1 act as the nearer bound: 2.5 passes the raw value 2 through like
        // 1, and -1 holds the derivative at 0 like 0. In between, 0.25 * 2 = 0.5.
        c.derivative_lpf_alpha = alpha;
        PidController pid(c);
        // The first update only sets the previous error; the derivative starts with the second.
        pid.update(0.0, 0.5);
        EXPECT_NEAR(pid.update(1.0, 0.5), expected, kTol);
        EXPECT_NEAR(pid.derivative(), expected, kTol);
    }
}

// The order of the two comparisons is part of the contract: with the lower limit above the upper
// one, std::clamp would be undefined.
TEST(PidController, BoundingRuleWithInvertedAndNaNLimits) {
    PidConfig inverted;
    inverted.output_min = 5.0;
    inverted.output_max = -5.0;
    PidController a(inverted);
    EXPECT_EQ(a.update(7.0, 0.1), -5.0);  // above upper: upper decides first
    a.reset();
    EXPECT_EQ(a.update(-6.0, 0.1), 5.0);  // at or below upper but below lower

    PidConfig open;
    // Comparisons with NaN are false, so neither limit takes hold.
    open.output_min = kNaN;
    open.output_max = kNaN;
    PidController b(open);
    EXPECT_EQ(b.update(1000.0, 0.1), 1000.0);  // NaN bounds never apply
}

TEST(PidController, SetGainsKeepsStateAndRescalesIntegral) {
    PidController pid(gains(0.0, 1.0, 0.0));
    pid.update(2.0, 1.0);
    EXPECT_DOUBLE_EQ(pid.integral(), 2.0);
    // The integral is kept as the sum of error * dt, without ki. A new ki therefore applies to the
    // past as well: the stored 2.0 now contributes 6 instead of 2.
    pid.set_gains(0.0, 3.0, 0.0);
    EXPECT_DOUBLE_EQ(pid.integral(), 2.0);
    EXPECT_DOUBLE_EQ(pid.update(0.0, 1.0), 6.0);  // inside the deadband: 3 * 2

    pid.reset();  // keeps the new gains
    EXPECT_DOUBLE_EQ(pid.update(1.0, 1.0), 3.0);
    EXPECT_EQ(pid.config().ki, 3.0);
    EXPECT_EQ(pid.config().integral_max, 10.0);
}

TEST(PidController, NaNPropagatesUntilReset) {
    PidController pid(gains(1.0, 0.0, 1.0));
    pid.update(1.0, 0.1);
    const double integral = pid.integral();
    EXPECT_TRUE(std::isnan(pid.update(kNaN, 0.1)));
    EXPECT_EQ(pid.integral(), integral);  // a NaN error never integrates
    // One NaN error stays behind in the previous error and in the filtered derivative, so a good
    // sample does not clear it.
    EXPECT_TRUE(std::isnan(pid.update(1.0, 0.1)));
    EXPECT_TRUE(std::isnan(pid.derivative()));
    pid.reset();
    EXPECT_DOUBLE_EQ(pid.update(1.0, 0.1), 1.0);

    // A NaN time step passes the guard and poisons the derivative.
    pid.update(2.0, kNaN);
    EXPECT_TRUE(std::isnan(pid.derivative()));
}

// At a constant error the filtered derivative decays by (1 - alpha) per step;
// it must reach exactly 0 instead of settling on a subnormal value.
TEST(PidController, DerivativeDecaysToZeroWithoutSubnormals) {
    PidController pid(gains(1.0, 0.0, 0.2));
    pid.update(0.0, 0.01);
    pid.update(1.0, 0.01);  // a step: derivative 10
    EXPECT_GT(pid.derivative(), 1.0);
    // From 10, a factor of 0.9 per step passes the smallest normal double, about 2.2e-308, after
    // some 6,700 steps, so 10000 updates cross the range where subnormals would appear.
    for (int i = 0; i < 10000; ++i) {
        pid.update(1.0, 0.01);
        ASSERT_NE(std::fpclassify(pid.derivative()), FP_SUBNORMAL) << "after " << i << " updates";
    }
    EXPECT_EQ(pid.derivative(), 0.0);
    EXPECT_FALSE(std::signbit(pid.derivative()));
    pid.update(1.5, 0.01);  // and it still responds
    // Raw (1.5 - 1) / 0.01 = 50, filtered by 0.1 to 5.
    EXPECT_NEAR(pid.derivative(), 5.0, kTol);
}
