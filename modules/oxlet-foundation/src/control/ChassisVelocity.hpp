#pragma once

namespace oxlet::foundation {

// Velocity of the robot chassis: two linear components and the yaw rate.
struct ChassisVelocity {
    double vx = 0.0;
    double vy = 0.0;
    double wz = 0.0;
};

}  // namespace oxlet::foundation
