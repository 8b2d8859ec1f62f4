#pragma once

#include <Eigen/Core>

namespace oxlet::foundation {

// Position (x, y, z) in metres and heading in radians, in single precision.
// The heading is not wrapped into any range. The position is stored
// contiguously so Python can view it as a float32 array without copying.
struct Pose {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();  // m
    float heading = 0.0f;                                // rad
};

}  // namespace oxlet::foundation
