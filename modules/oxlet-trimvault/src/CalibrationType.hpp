#pragma once

#include <cstdint>

namespace oxlet::trimvault {

// Kind of sensor a pair of thresholds belongs to. Values other than the
// enumerators are legal and all share the "unknown-calibration" section.
enum CalibrationType : std::int32_t {
    IR_SENSOR = 0,
    CAMERA = 1,
};

}  // namespace oxlet::trimvault
