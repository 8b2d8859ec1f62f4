#include "control/SpeedMode.hpp"
#include "registration.hpp"

namespace py = pybind11;

void register_speed_mode(py::module_& m) {
    m.def("is_speed_mode_enabled", &oxlet::foundation::is_speed_mode_enabled,
          "Return True if SpeedMode is currently active (BEMF disabled).");
    m.def("set_speed_mode_enabled", &oxlet::foundation::set_speed_mode_enabled,
          py::arg("enabled"),
          "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` "
          "step after the firmware has acknowledged the BEMF-disable command; calling it "
          "directly bypasses the firmware handshake and leaves the library/firmware state "
          "inconsistent.");
}
