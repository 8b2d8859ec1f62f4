#include "registration.hpp"

namespace py = pybind11;

// ChassisVelocity and Pose.
void register_chassis(py::module_& /*m*/) {}
