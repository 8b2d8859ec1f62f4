#pragma once

namespace oxlet::foundation {

// Velocity of the robot chassis: two linear components (m/s) and the yaw rate
// (rad/s about z). Stored unchanged, not validated.
struct ChassisVelocity {
    double vx = 0.0;  // m/s
    double vy = 0.0;  // m/s
    double wz = 0.0;  // rad/s
};

}  // namespace oxlet::foundation
