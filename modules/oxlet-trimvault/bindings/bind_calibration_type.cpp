#include "CalibrationType.hpp"
#include "registration.hpp"

namespace py = pybind11;
using oxlet::trimvault::CalibrationType;

// Only IR_SENSOR is named; any other value is built with CalibrationType(n)
// (1 reaches the camera section, the rest share the unknown one). The native
// type is unscoped, so members compare equal to their integers.
void register_calibration_type(py::module_& m) {
    py::enum_<CalibrationType>(m, "CalibrationType")
        .value("IR_SENSOR", CalibrationType::IR_SENSOR)
        .export_values();
}
