#pragma once

#include <Eigen/Core>

namespace oxlet::foundation {

// Position (x, y, z) and heading, in single precision. The position is stored
// contiguously so Python can view it as a float32 array without copying.
struct Pose {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    float heading = 0.0f;
};

}  // namespace oxlet::foundation
