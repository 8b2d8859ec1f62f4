/*
 * Binds the reader and the writer of the process-wide SpeedMode flag as fast module functions;
 * setting it from Python calls the C++ setter directly, and no firmware command is sent from this
 * code.
 */
#include "control/SpeedMode.hpp"
#include "fast_call.hpp"
#include "registration.hpp"

namespace py = pybind11;

void register_speed_mode(py::module_& m) {
    // Motion steps read the flag before every command they send.
    fast_call::def_plain<&oxlet::foundation::is_speed_mode_enabled>(
        m, "is_speed_mode_enabled", "Return True if SpeedMode is currently active (BEMF disabled).");
    fast_call::def_plain<&oxlet::foundation::set_speed_mode_enabled>(
        m, "set_speed_mode_enabled", py::arg("enabled"),
        "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` "
        "step after the firmware has acknowledged the BEMF-disable command; calling it "
        "directly bypasses the firmware handshake and leaves the library/firmware state "
        "inconsistent.");
}
