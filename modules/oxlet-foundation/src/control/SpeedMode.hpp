#pragma once

namespace oxlet::foundation {

// Process-wide record of whether the motor firmware is in SpeedMode (BEMF
// disabled). It only records what was negotiated; it talks to no firmware.
// Safe to read and write from any thread.
bool is_speed_mode_enabled();

// To be called only by the SetSpeedMode step once the firmware has
// acknowledged the BEMF-disable command; not enforced here.
void set_speed_mode_enabled(bool enabled);

}  // namespace oxlet::foundation
